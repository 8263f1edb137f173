// The datagram path that both UDP transports share: every datagram received
// goes into the input ring as one record behind a header giving its length
// and sender; every record the host writes into the output ring leaves as
// one datagram to the address in its header. A framing says how long the
// header is and how a record is read from and sent to the socket.
#pragma once

#include "common/port_table.h"

#include <cstdint>

constexpr int kMaxDatagramPayload = 1024;

struct DatagramFraming {
    int header; // bytes
    // One datagram into `record` behind its header: the record's length, or
    // a negative errno.
    int (*receive)(Port *z, uint8_t *record);
    // Whether the header the host wrote can be sent (a bad one is logged).
    bool (*valid)(Port *z, const uint8_t *header);
    // The payload of a whole record sent to its header's address: the bytes
    // sent, or a negative errno.
    int (*send)(Port *z, const uint8_t *record, int len);
};

void DatagramService(Port *z, int error, const DatagramFraming &f);
void DatagramReceive(Port *z, const DatagramFraming &f);
int DatagramTransmit(Port *z, const DatagramFraming &f);
int32_t DatagramWatch(Port *z);
