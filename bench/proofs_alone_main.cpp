// Prints the seconds the start's two proofs take alone on a workspace, with the
// keys of the credential store at hand (bench/proofs_alone.h):
// `orvel-proofs-alone <workspace root>`.
#include <cstdio>

#include "proofs_alone.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvel-proofs-alone <workspace root>\n");
        return 2;
    }
    const auto seconds = orvel::proofs_alone_seconds(argv[1], orvel::platform::credential_store());
    if (!seconds) {
        std::fprintf(stderr, "orvel-proofs-alone: a proof did not pass\n");
        return 1;
    }
    std::printf("%.6f\n", *seconds);
    return 0;
}
