/*
 * Loads the desktop module at most once per process and keeps the outcome, be it the module or the
 * error. The first load_desktop_module call opens the library beside the executable, checks its
 * table and publishes the pointer that loaded_desktop_module reads without loading. The notifier
 * made here puts that load off until its first show.
 */
#include "platform/desktop/desktop_module.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace orvel::platform {
namespace {

std::atomic<const DesktopModule*> loaded{nullptr};

Result<const DesktopModule*> open_module() {
    const auto path = desktop_module_path();
    const std::string cause = "Unable to load the ORVEL OS desktop module " + path.string() + ": ";
    // Every symbol is bound now, so a module that does not fit fails here rather
    // than in the middle of a window operation. It is never unloaded: GTK cannot be.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror is read at once, since a later dl call would replace the message, and it may
        // return null.
        const char* error = ::dlerror();
        return fail(cause + (error ? error : "unknown error"));
    }
    using Entry = const DesktopModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kDesktopModuleEntry));
    if (!entry) return fail(cause + "it has no " + kDesktopModuleEntry);
    const DesktopModule* module = entry();
    // The size is compared before any function pointer in the table is used.
    if (!module || module->size != sizeof(DesktopModule)) return fail(cause + "it was built for another version");
    return module;
}

class ModuleNotifier final : public DesktopNotifier {
public:
    Status show(std::string_view title, std::string_view body) override {
        // Concurrent first calls wait here until inner_ or error_ is set. A failed load is final:
        // later calls return the stored error.
        std::call_once(once_, [this] {
            auto module = load_desktop_module();
            if (!module) {
                error_ = module.error();
                return;
            }
            inner_ = (*module)->create_notifier();
        });
        if (!inner_) return fail(error_);
        return inner_->show(title, body);
    }

private:
    std::once_flag once_;
    std::unique_ptr<DesktopNotifier> inner_;
    std::string error_;
};

}  // namespace

std::filesystem::path desktop_module_path() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // For /opt/orvel/app this gives the module file in /opt/orvel.
    return (ec ? std::filesystem::path() : program.parent_path()) / kDesktopModuleFile;
}

Result<const DesktopModule*> load_desktop_module() {
    static const Result<const DesktopModule*> module = [] {
        auto opened = open_module();
        if (opened) loaded.store(*opened);
        return opened;
    }();
    return module;
}

const DesktopModule* loaded_desktop_module() { return loaded.load(); }

std::unique_ptr<DesktopNotifier> make_desktop_notifier() { return std::make_unique<ModuleNotifier>(); }

}  // namespace orvel::platform
