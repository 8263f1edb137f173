// A bridge server of a test's own, reached through the bridge's client
// library as the QM host reaches it.
#pragma once

#include "host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

// The processes this process reaps: the children of all its threads.
std::vector<int> Children();

// Removes what is left in /dev/shm of a bridge instance's named objects.
void RemoveInstanceNames(const std::string &inst);

// Loads the client library and starts a server for an instance named
// `prefix` + this process's id. The server is stopped when the object ends
// (killed if it does not go, its names removed), whatever the test asserted
// in between.
class BridgeServer {
public:
    explicit BridgeServer(const std::string &prefix);
    ~BridgeServer();
    BridgeServer(const BridgeServer &) = delete;
    BridgeServer &operator=(const BridgeServer &) = delete;

    // Empty once the server serves; else what went wrong.
    const std::string &failure() const { return failure_; }
    // Sends the block through ZeipCall as hex-word text (the call must
    // succeed) and reads the answer back into it; answers its result word.
    uint16_t Send(Block &b);

    const std::string inst;

private:
    // ZeipCall's own answer; the block holds the command's.
    int32_t CallText(Block &b);

    void *lib_ = nullptr;
    void (*start_)(const char *, const char *, char *) = nullptr;
    void (*stop_)(const char *, char *) = nullptr;
    int32_t (*call_)(const char *, char *) = nullptr;
    std::string failure_;
};

} // namespace zt
