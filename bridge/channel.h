// The bridge channel between the client library and the bridge server: the
// five named objects of one instance, the shared area, and the call and
// stop handshakes that both sides follow.
//
// A call, by the client, holding the mutex: copy the block into the shared
// area, reset the reply event, set the request event, wait for the reply,
// copy the answer back. The server's call thread waits for the request,
// resets it, runs the block through the core library in place and sets the
// reply. A stop request writes 1 to Status under the mutex; the server's
// main thread looks at Status every 200 ms.
//
// Every call also carries a number, kept beside the mutex: the client counts
// the calls it posts, the server the calls it has answered. A reply is the
// caller's only when the answered count has reached its own number, so a
// reply meant for a caller that gave up or died is never taken for the next
// caller's, and a call left behind by such a caller is finished before the
// next one touches the shared area.
#pragma once

#include "platform/locks_events.h"
#include "platform/named_objects.h"

#include <cstdint>

// At most this many characters of an instance name are used.
constexpr int kNameMax = 64;
constexpr const char *kDefaultName = "DEVIV";

constexpr const char *kMutexFmt = "ZenkelIP%sMutex";
constexpr const char *kCallEvent1Fmt = "ZenkelIP%sCallEvent1"; // reply
constexpr const char *kCallEvent2Fmt = "ZenkelIP%sCallEvent2"; // request
constexpr const char *kPulseFmt = "ZenkelIP%sPulseProcess";    // pacing
constexpr const char *kMappedFileFmt = "ZenkelIP%sMappedFile";

// Room for the longest object name of the longest instance name.
constexpr int kObjNameMax = 96;

// The shared area, at the start of the mapping, in this machine's byte
// order.
constexpr int kBufSize = 65537;

#pragma pack(push, 1)
struct ChannelArea {
    int32_t Status; // 0 while the server runs; a stop request writes 1
    int32_t CmdLen; // length of the block of the call in progress
    uint8_t buf[kBufSize];
};
#pragma pack(pop)

constexpr size_t kMappedFileSize = sizeof(ChannelArea);
static_assert(kMappedFileSize == 65545);

// Waits the client bounds by the millisecond tick.
constexpr uint32_t kMutexWaitMs = 30000;
constexpr uint32_t kReplyWaitMs = 30000;

// The channel objects of one instance, as either side holds them.
struct Channel {
    pf::NamedMutex *mutex = nullptr;
    pf::Event *replyEvent = nullptr; // reply
    pf::Event *requestEvent = nullptr; // request
    pf::Event *pulse = nullptr;        // pacing
    pf::Mapping *mapping = nullptr;
    ChannelArea *shared = nullptr;
    // How long this side looks at the other's event before it sleeps.
    uint32_t spinUs = 0;
    // The account that owns the mutex object, and so every object of the
    // channel.
    uint32_t owner = 0;
    // The name format of the object that ChanSound found changed.
    const char *unsound = nullptr;
};

// The name of one object: `fmt` with the instance name for "%s".
void ChanObjName(char *out, const char *fmt, const char *name);

// The objects are mode 0666, so another account may shrink one or, before
// the server makes them, plant one of its own. True while every object has
// its size, its mapping is intact and the mutex object's owner owns it;
// otherwise ch.unsound names the first that is not, and nothing of the
// channel may be relied on.
bool ChanSound(Channel &ch);
// The same look without system calls, after a use: true while no object's
// mapping had to be replaced because it was shrunk under it.
bool ChanIntact(Channel &ch);
// Takes the mutex object's owner as the channel's.
void ChanTakeOwner(Channel &ch);

// Client side.
//
// Opens the five objects of instance `name` and maps the shared area. On
// failure nothing stays open; *failed then names the object that did not
// open or is not sound, or is empty when the area could not be mapped.
bool ChanOpen(Channel &ch, const char *name, char *failed);
void ChanClose(Channel &ch);
// Waits for the mutex, bounded by kMutexWaitMs of the tick. Answers the
// outcome of NamedMutexWait (kWaitAbandoned: held now, after a holder that
// died); on kWaitFailed the system error code is in *err.
uint32_t ChanLock(Channel &ch, int *err);
void ChanUnlock(Channel &ch);

enum ChanResult {
    kChanOk,
    kChanNoReply, // the server runs but has not answered within kReplyWaitMs
    kChanEnded,   // the server has ended
    kChanUnsound, // an object of the channel was changed (ch.unsound)
};

// One call for the raw block c of CmdLen bytes (at most kBufSize), with the
// mutex held: the answer is copied over c only when the call succeeds and
// the channel was sound before the call and still is after it.
ChanResult ChanCall(Channel &ch, int32_t CmdLen, unsigned char *c);

// The stop request, made with the mutex held: Status becomes 1.
void ChanRequestStop(Channel &ch);

// The numbers of the last call posted and of the last call answered.
uint32_t ChanPosted(Channel &ch);
uint32_t ChanAnswered(Channel &ch);

// Server side.
//
// Status as the server's main thread watches it.
int32_t ChanStatus(Channel &ch);
//
// The call thread's wait for the request event, at most ms milliseconds:
// true when it was set.
bool ChanAwaitRequest(Channel &ch, uint32_t ms);
// Called by the call thread each time the request event has woken it and
// it has reset the event: true with the call's number when a call waits in
// the shared area.
bool ChanTake(Channel &ch, uint32_t *seq);
// The block of call `seq` holds its answer: tell its caller.
void ChanAnswer(Channel &ch, uint32_t seq);
