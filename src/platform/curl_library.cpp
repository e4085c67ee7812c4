// libcurl, loaded at the first call of its interface rather than with the
// program: it and the TLS, Kerberos, LDAP and SSH libraries behind it cost a
// start about as much as every other library the program loads, and most starts
// make no request before the user asks for one. The program links none of
// libcurl; these definitions of the functions it calls forward to the library
// opened on first use. A function the code starts to call is added here, or the
// program does not link.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>
#include <type_traits>

namespace {

// One slot per libcurl function, typed from curl's own header so that calls through it are checked
// like direct ones. After open_library either all slots are set and `failure` is empty, or all are
// null and `failure` says why.
struct CurlLibrary {
    std::string failure;  // "libcurl could not be loaded: <cause>" when it was not
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

CurlLibrary open_library() {
    CurlLibrary library;
    // Loaded once for the life of the process, every symbol bound now.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read straight after the failed dlopen, because a later dl call may replace the text;
        // dlerror may also return null.
        const char* error = ::dlerror();
        library.failure = std::string("libcurl could not be loaded: ") + (error ? error : "unknown error");
        return library;
    }
    bool complete = true;
    // Casts the symbol to the slot's own type. Looking it up through the handle finds libcurl's
    // function and not the forwarder of the same name below. A symbol not found is noted and the
    // binding goes on.
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        if (!slot) complete = false;
    };
    // The compiler cannot check that a name fits its slot, since dlsym returns an untyped pointer.
    // A new function needs a slot, a line here and a forwarder below.
    bind(library.global_init, "curl_global_init");
    bind(library.free, "curl_free");
    bind(library.easy_init, "curl_easy_init");
    bind(library.easy_setopt, "curl_easy_setopt");
    bind(library.easy_perform, "curl_easy_perform");
    bind(library.easy_cleanup, "curl_easy_cleanup");
    bind(library.easy_getinfo, "curl_easy_getinfo");
    bind(library.easy_pause, "curl_easy_pause");
    bind(library.easy_strerror, "curl_easy_strerror");
    bind(library.slist_append, "curl_slist_append");
    bind(library.slist_free_all, "curl_slist_free_all");
    bind(library.url, "curl_url");
    bind(library.url_cleanup, "curl_url_cleanup");
    bind(library.url_set, "curl_url_set");
    bind(library.url_get, "curl_url_get");
    bind(library.multi_init, "curl_multi_init");
    bind(library.multi_cleanup, "curl_multi_cleanup");
    bind(library.multi_add_handle, "curl_multi_add_handle");
    bind(library.multi_remove_handle, "curl_multi_remove_handle");
    bind(library.multi_perform, "curl_multi_perform");
    bind(library.multi_poll, "curl_multi_poll");
    bind(library.multi_wakeup, "curl_multi_wakeup");
    bind(library.multi_info_read, "curl_multi_info_read");
    bind(library.multi_strerror, "curl_multi_strerror");
    if (!complete) {
        // Half a library is none: every call fails alike.
        library = CurlLibrary{};
        // Set after the reset, which would otherwise wipe the text as well.
        library.failure = "libcurl could not be loaded: it lacks a function this program calls";
    }
    return library;
}

// The static is built once, by the first caller, while other threads wait. A failed load is kept
// too, so it is not tried again in this process.
const CurlLibrary& curl() {
    static const CurlLibrary library = open_library();
    return library;
}

}  // namespace

extern "C" {

// Without the library each forwarder answers with a failure its callers can already meet from
// libcurl, here CURLE_FAILED_INIT, so they need no separate check.
CURLcode curl_global_init(long flags) {
    return curl().global_init ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

// Doing nothing is enough without the library, as it then never handed out memory to free.
void curl_free(void* pointer) {
    if (curl().free) curl().free(pointer);
}

CURL* curl_easy_init() { return curl().easy_init ? curl().easy_init() : nullptr; }

// A variable argument cannot be passed on as it came; it must be read with its exact type and
// given again. curl groups option numbers by type in steps of 10000: CURLOPT_TIMEOUT (13) reads a
// long, CURLOPT_URL (10002) a pointer, CURLOPT_WRITEFUNCTION (20011) a function pointer. Callers
// must pass exactly that type, 1L and not 1 for a long option.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!curl().easy_setopt) return CURLE_FAILED_INIT;
    // The option's number tells the type of its one argument.
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    // The tests go upwards, each relying on the ones before it having failed, so their order
    // matters.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = curl().easy_setopt(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = curl().easy_setopt(handle, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        // One function pointer type stands for every callback; libcurl reads it back as the
        // option's real type.
        result = curl().easy_setopt(handle, option, va_arg(arguments, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        // Kept apart from long, which is narrower than curl_off_t on some platforms.
        result = curl().easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    } else {
        result = curl().easy_setopt(handle, option, va_arg(arguments, void*));
    }
    // Must run before returning, hence the result held in a variable.
    va_end(arguments);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) {
    return curl().easy_perform ? curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    if (curl().easy_cleanup) curl().easy_cleanup(handle);
}

// The target may be a long*, a char** or another pointer; it is passed on untyped. Without the
// library nothing is written to it, so the code has to be checked before the target is read.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!curl().easy_getinfo) return CURLE_FAILED_INIT;
    // Every piece of information is written through one pointer.
    va_list arguments;
    va_start(arguments, info);
    CURLcode result = curl().easy_getinfo(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
    return curl().easy_pause ? curl().easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

// Without the library the text is the reason for the failed load, whatever the code. It belongs to
// the static table, so the pointer stays valid after the call.
const char* curl_easy_strerror(CURLcode code) {
    return curl().easy_strerror ? curl().easy_strerror(code) : curl().failure.c_str();
}

// On null the list passed in is unchanged and still the caller's to free.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().slist_append ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl().slist_free_all) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().url ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
    if (curl().url_cleanup) curl().url_cleanup(handle);
}

// The URL codes have none for a library that failed to start, so out of memory stands in for it.
CURLUcode curl_url_set(CURLU* handle, CURLUPart part, const char* text, unsigned int flags) {
    return curl().url_set ? curl().url_set(handle, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

// `text` is left unwritten when the library did not load.
CURLUcode curl_url_get(CURLU* handle, CURLUPart part, char** text, unsigned int flags) {
    return curl().url_get ? curl().url_get(handle, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLM* curl_multi_init() { return curl().multi_init ? curl().multi_init() : nullptr; }

// The multi calls that return a code report CURLM_INTERNAL_ERROR when there is no library.
CURLMcode curl_multi_cleanup(CURLM* multi) {
    return curl().multi_cleanup ? curl().multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    return curl().multi_add_handle ? curl().multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    return curl().multi_remove_handle ? curl().multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return curl().multi_perform ? curl().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

// Without the library this returns at once and does not wait for `timeout_ms`, so a loop around it
// must stop on the error.
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
    return curl().multi_poll ? curl().multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

// libcurl allows this call from another thread while curl_multi_poll waits; the table is constant
// once built, so reading it needs no lock.
CURLMcode curl_multi_wakeup(CURLM* multi) {
    return curl().multi_wakeup ? curl().multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

// Null is also libcurl's answer when no message is left, so a failed load looks like an empty
// queue here, and `remaining` is not written.
CURLMsg* curl_multi_info_read(CURLM* multi, int* remaining) {
    return curl().multi_info_read ? curl().multi_info_read(multi, remaining) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
    return curl().multi_strerror ? curl().multi_strerror(code) : curl().failure.c_str();
}

}  // extern "C"
