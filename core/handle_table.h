// The host's handles to open files and directory searches: a fixed table of
// the system's handles, indexed by the number the host holds. Callers hold
// the library's lock.
#pragma once

#include "platform/files.h"

#include <cstdint>

template <int N>
struct HandleTable {
    // FreeSlot's answer when every slot is taken.
    static constexpr uint16_t kFull = 0xFFFF;

    pf::FileHandle slot[N];

    pf::FileHandle &operator[](int n) { return slot[n]; }
    const pf::FileHandle &operator[](int n) const { return slot[n]; }

    bool Holds(int n) const { return n >= 0 && n < N && slot[n] != pf::kNoFile; }

    // The lowest empty slot, or kFull.
    uint16_t FreeSlot() const
    {
        for (int i = 0; i < N; i++)
            if (slot[i] == pf::kNoFile)
                return static_cast<uint16_t>(i);
        return kFull;
    }

    void Clear()
    {
        for (pf::FileHandle &h : slot)
            h = pf::kNoFile;
    }

    // Closes slot n's handle with `close` and empties the slot; false when
    // it held nothing.
    bool Release(int n, bool (*close)(pf::FileHandle))
    {
        if (!Holds(n))
            return false;
        close(slot[n]);
        slot[n] = pf::kNoFile;
        return true;
    }
};
