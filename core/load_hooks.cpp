// Process attach and detach of the shared library. Only the shared library
// carries this file; tests that link the code statically run the cycle
// through OnLoadUnload themselves.
#include "core/library.h"

#include "platform/clock.h"
#include "platform/process_heap.h"

#include <openssl/ssl.h>

extern "C" int __cxa_atexit(void (*fn)(void *), void *arg, void *dso);
extern "C" void *__dso_handle;

namespace {

bool Loaded;

void Unload()
{
    if (!Loaded)
        return;
    Loaded = false;
    OnLoadUnload(nullptr, 0, nullptr);
}

// At exit the C library runs exit handlers, newest first, before the
// destructors of loaded objects. OpenSSL's cleanup is such a handler: run
// before our destructor it frees what our loop and transmit threads may be
// using in a handshake at that instant, and our unload then frees sessions
// twice. This handler, registered after OpenSSL's (OpenSSL registers its own
// at its first initialisation, just below), stops our threads and frees our
// sessions first. Registered against this object, it runs at dlclose
// instead when the host unloads the library before it exits.
void UnloadAtExit(void *)
{
    Unload();
}

} // namespace

__attribute__((constructor)) static void ZeipLoad()
{
    // The seams through which tests move time and make allocations fail
    // are never live in the shipped library, whatever the environment says.
    pf::ClockSeamsDisable();
    pf::HeapSeamDisable();
    OPENSSL_init_ssl(0, nullptr);
    OnLoadUnload(nullptr, 1, nullptr);
    Loaded = true;
    __cxa_atexit(UnloadAtExit, nullptr, &__dso_handle);
}

__attribute__((destructor)) static void ZeipUnload()
{
    Unload();
}
