// The control socket: how zeipctl sees a running process's ports without
// the host's help. Every process that has the library loaded listens on the
// abstract name "zeip/ctl/<pid>" (a bridge server also on
// "zeip/ctl/qms/<instance>", the instance it names in ZEIP_CTL_SERVER); a
// thread of its own ("zeip-ctl") answers each request with the table of
// ports, read-only, for the process's own account or root only, and holds
// the library's lock only while it copies a page of ports. ZEIP_CTL=0 in
// the environment turns it off.
#pragma once

// At load and in a forked child's first call: the socket and its thread.
void ControlStart();
// At unload: the thread ends (at once, whatever a client does) and the
// sockets close.
void ControlStop();
// In the child of a fork, where the thread does not exist: the parent's
// sockets are closed in the child only.
void ControlForget();
