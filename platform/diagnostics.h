// Where the library's diagnostics go: the log file, the error file and the
// bridge server's trace log, one entry at a time.
//
// ZEIP_LOG chooses the sink for the whole process:
//   unset (or any other value)  the files, each entry one open-append-close
//                               with CR LF line ends;
//   "syslog"                    the local syslog socket, one message per line
//                               of an entry, ident "zeip" with the process id,
//                               facility user;
//   "stderr"                    standard error, every line prefixed with
//                               "zeip[<pid>]: ", each entry one write.
//
// The files lie where their Windows paths translate to when ZEIP_ROOT is
// set (a rooted path under $ZEIP_ROOT). Without it they go, by their file
// name alone, to the first usable of:
//   /var/log/zeip          when it exists, belongs to this account or root,
//                          is not writable by every account, and this
//                          process may write it (a service's log directory);
//   $XDG_STATE_HOME/zeip, else $HOME/.local/state/zeip
//                          created (mode 0700) when missing, and only when it
//                          then belongs to this account;
//   ${TMPDIR:-/tmp}/zeip-<uid>
//                          created with mode 0700, and used only when it is a
//                          directory (not a link) of this account's that no
//                          other account can enter.
// Files in such a directory are opened without following a link and
// created with mode 0660.
//
// A sink never reports failure to its caller. The first entry of the
// process that cannot be delivered writes one line to standard error naming
// the path or socket tried and the system's reason; later failures are
// silent.
#pragma once

namespace pf {

enum class DiagLevel { Info, Warning, Error };

// Delivers `entry` (one or more lines, each ending in a line feed) of the
// file whose Windows path is `winPath`.
void WriteDiagnostic(const char *winPath, const char *entry, DiagLevel level);

// Seam: the socket that syslog entries are sent to (null: /dev/log).
void SetSyslogSocket(const char *path);

} // namespace pf
