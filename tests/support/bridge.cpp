/*
 * Runs a real bridge server in its own process and reaches it only through the client library's
 * exported entry points. The constructor loads the library, resolves ZeipStart, ZeipStop and
 * ZeipCall, starts the server for instance inst and polls until it answers; failure_ keeps the
 * first step that failed. Send and CallText carry a Block as hex text both ways. The destructor
 * stops the server, reaps or kills every child this process adopted as subreaper, then removes the
 * instance's /dev/shm names and unloads the library.
 */
#include "bridge.h"

#include "platform/locks_events.h"

#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zt {

std::vector<int> Children()
{
    std::vector<int> pids;
    DIR *d = opendir("/proc/self/task");
    // readdir is called only on an open directory; a failed opendir gives an empty list.
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
        int pid;
        while (f >> pid)
            pids.push_back(pid);
    }
    if (d)
        closedir(d);
    return pids;
}

void RemoveInstanceNames(const std::string &inst)
{
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string nm = e.path().filename();
        // Only names with this prefix that also contain inst go, so another instance's objects
        // survive.
        if (nm.rfind("ZenkelIP", 0) == 0 && nm.find(inst) != std::string::npos)
            pf::NamedObjectRemove(nm.c_str());
    }
}

BridgeServer::BridgeServer(const std::string &prefix) : inst(prefix + std::to_string(getpid()) + "_")
{
    // The server is started detached; as its reaper this process sees it end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    lib_ = dlopen(ZEIP_LIB_DIR "/libzeipqmd.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
        failure_ = dlerror();
        return;
    }
    start_ = reinterpret_cast<decltype(start_)>(dlsym(lib_, "ZeipStart"));
    stop_ = reinterpret_cast<decltype(stop_)>(dlsym(lib_, "ZeipStop"));
    call_ = reinterpret_cast<decltype(call_)>(dlsym(lib_, "ZeipCall"));
    if (!start_ || !stop_ || !call_) {
        failure_ = "the client library lacks an export";
        return;
    }
    // Preset so that a start which writes nothing counts as success; any other text left in res is
    // taken as the error.
    char res[512] = "untouched";
    start_(inst.c_str(), (std::string(ZEIP_BIN_DIR) + "/zeipqms " + inst).c_str(), res);
    if (std::string(res) != "untouched") {
        failure_ = res;
        return;
    }
    // The server serves once it answers a configuration request.
    if (!WaitFor([&] {
            Block config(1, 4 + 86);
            return CallText(config) == 0 && config.done() && config.result() == 0;
        }))
        failure_ = "the server never answered";
}

BridgeServer::~BridgeServer()
{
    if (stop_) {
        char res[512];
        stop_(inst.c_str(), res);
    }
    // Reaps whatever has ended without blocking, then tells whether any child remains.
    auto reaped = [] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return Children().empty();
    };
    if (!WaitFor(reaped)) {
        if (failure_.empty())
            ADD_FAILURE() << "the bridge server " << inst << " did not stop";
        for (int pid : Children())
            kill(pid, SIGKILL);
    }
    // After a kill, blocks until every child is reaped, so none outlives the test unreaped.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    RemoveInstanceNames(inst);
    if (lib_)
        dlclose(lib_);
}

int32_t BridgeServer::CallText(Block &b)
{
    std::string t = ToHex(b);
    std::vector<char> text(t.begin(), t.end());
    // NUL-terminated and writable because ZeipCall answers into the same text, which FromHex then
    // decodes back into the block.
    text.push_back(0);
    const int32_t rc = call_(inst.c_str(), text.data());
    FromHex(text.data(), b);
    return rc;
}

uint16_t BridgeServer::Send(Block &b)
{
    EXPECT_EQ(CallText(b), 0) << "ZeipCall";
    return b.result();
}

} // namespace zt
