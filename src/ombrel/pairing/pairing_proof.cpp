/*
 * Checks a signature against a public key under one of two algorithms, keeping no state between
 * calls. The entry point decodes the key, ties it to its thumbprint, decodes the signature and
 * renders the signed value as canonical JSON text, in that order. ES256 then goes through
 * OpenSSL's key import, key check and digest verification; Ed25519 goes through a curve-point test
 * in big-number arithmetic before the signature itself is verified.
 */
#include "ombrel/pairing/pairing_proof.h"

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/crypto.h"

namespace orvel {

namespace {

// The free function is a template argument, so the deleter holds no data and every early return
// below releases what was allocated so far.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;

constexpr std::string_view kVerificationFailed = "invalid_pairing_proof: proof-of-possession verification failed";

// A malformed point, a failed allocation and a signature mismatch all give false, so the caller
// reports one message for them.
bool verify_es256(std::span<const std::uint8_t> point, std::string_view message,
                  std::span<const std::uint8_t> der_signature) {
    // Only the uncompressed form: OpenSSL would also take a compressed point.
    if (point.size() != 65 || point[0] != 0x04) return false;
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return false;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr from_data(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !from_data || EVP_PKEY_fromdata_init(from_data.get()) != 1) return false;
    // OpenSSL hands over ownership through this raw pointer on success; the smart pointer takes it
    // at once, before any further return.
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(from_data.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
    PkeyPtr key(raw);
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return false;
    MdCtxPtr digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestVerifyInit_ex(digest.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
        return false;
    // The result is 1 for a match, 0 for a mismatch and possibly negative for an error, so it must
    // be compared with 1: a negative value would convert to true.
    return EVP_DigestVerify(digest.get(), der_signature.data(), der_signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t> key) {
    if (key.size() != 32) return false;
    std::array<std::uint8_t, 32> big_endian{};
    // The key is little-endian and BN_bin2bn reads big-endian. After the reversal the top bit of
    // byte 0 is the sign of x, and the other 255 bits are y.
    for (std::size_t i = 0; i < 32; ++i) big_endian[i] = key[31 - i];
    const bool x_sign = (big_endian[0] & 0x80) != 0;
    big_endian[0] &= 0x7f;
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr p(BN_new()), y(BN_bin2bn(big_endian.data(), 32, nullptr)), d(BN_new()), u(BN_new()), v(BN_new()),
        w(BN_new()), x(BN_new()), t(BN_new()), e(BN_new()), one(BN_new());
    if (!ctx || !p || !y || !d || !u || !v || !w || !x || !t || !e || !one) return false;
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // A y of p or more would be a second spelling of a smaller y, so it is refused: p itself would
    // stand for 0.
    if (BN_cmp(y.get(), p.get()) >= 0) return false;
    BN_one(one.get());
    BN_set_word(t.get(), 121666);
    BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
    BN_set_word(d.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
    // x^2 = (y^2 - 1) / (d y^2 + 1)
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
    // w is x squared. For y = 1, u is 0 and so is w, and the sign bit alone decides.
    BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
    // x = 0 has no negative twin, so its sign bit must be clear.
    if (BN_is_zero(w.get())) return !x_sign;
    // The candidate root w^((p+3)/8) squares to w or to -w when w has a root.
    BN_copy(e.get(), p.get());
    // The shift is exact: p + 3 is 2^255 - 16, so the exponent is 2^252 - 2.
    BN_add_word(e.get(), 3);
    BN_rshift(e.get(), e.get(), 3);
    BN_mod_exp(x.get(), w.get(), e.get(), p.get(), ctx.get());
    BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
    if (BN_cmp(t.get(), w.get()) == 0) return true;
    // When the square is -w, multiplying the candidate by a root of -1, which exists because p mod
    // 4 is 1, would give a true root. Only existence matters, so that root is not computed; if
    // neither comparison holds, no point has this y.
    BN_mod_sub(e.get(), p.get(), w.get(), p.get(), ctx.get());
    return BN_cmp(t.get(), e.get()) == 0;
}

Status verify_pairing_proof_signature(const OmbrelPublicKey& key, const nlohmann::json& signed_value,
                                      std::string_view signature) {
    const auto key_bytes = base64url_decode(key.value);
    if (!key_bytes) return fail("invalid_pairing_proof: public key encoding is invalid");
    // The thumbprint covers the decoded bytes, not their base64url text.
    if (public_key_thumbprint(*key_bytes) != key.thumbprint)
        return fail("invalid_pairing_proof: public key thumbprint mismatch");
    const auto signature_bytes = base64url_decode(signature);
    if (!signature_bytes) return fail("invalid_pairing_proof: signature encoding is invalid");
    const auto message = TRY(canonical_json_text(signed_value));
    if (key.algorithm == "ES256") {
        if (!verify_es256(*key_bytes, message, *signature_bytes)) return fail(kVerificationFailed);
        return {};
    }
    if (key.algorithm == "Ed25519") {
        if (key_bytes->size() != 32) return fail("invalid_pairing_proof: public key length is invalid");
        if (signature_bytes->size() != 64) return fail("invalid_pairing_proof: signature length is invalid");
        // Testing the point before verifying gives a bad key its own error, distinct from a failed
        // signature.
        if (!is_ed25519_point(*key_bytes)) return fail("invalid_pairing_proof: public key is invalid");
        if (!ed25519::verify(*key_bytes, message, *signature_bytes)) return fail(kVerificationFailed);
        return {};
    }
    // An unknown algorithm is reported only after both encodings and the thumbprint have passed,
    // so those errors come first.
    return fail("invalid_pairing_proof: unsupported public-key algorithm");
}

}  // namespace orvel
