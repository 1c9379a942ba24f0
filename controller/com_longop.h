#pragma once

// In-band control of long operations (scans, calibrations, pulse trains, focus-board sweeps)
// over the client connection and the console, between the reply that started the operation
// and its final reply. Nothing here waits for input, except for the rest of a parameter
// packet whose letter has come (at most 0.1 s in all).
//
// From the client: "X" or "C" abort, taken with what follows as the command reader's rule
// counts it (COM_iLeadingAborts): a run of them with the white space and commas after them is
// one abort, and a command behind it stays for the command reader, to be served after the
// reply. An abort after the one the command acknowledged is taken and changes nothing, and
// once the command has acknowledged its abort the rest of the client's input is its next
// command, left alone. Every reader decides from one look at the input and takes only bytes
// that look saw; a byte that arrives meanwhile waits for the next look. Without a run, the
// readers of single bytes take the first byte seen: "A" and one digit and three digits, or "D"
// and one digit and four digits, are parameter packets; an "X" or "C" is the abort ("XQQ;",
// "C;": the rest stays for the command reader); anything else is logged and ignored. The
// client closing its connection, or the connection failing, aborts as "X" does, without an
// acknowledgement. At the console ESC aborts, and so does a pending close request.
// To the client, without reply framing: the abort acknowledgement FF FF 01 01 FE FE 02 02,
// progress "PC,%d,%s;" or "PC,%d;", the start marker (a backslash, then "S") and the end
// marker "E".

// The character logged for an abort that came from the console, not from a client byte.
constexpr char COM_CONSOLE_ABORT_CODE = 'K';

// 1 when ESC was pressed or the client's input begins with its abort; silent.
int COM_iAbortRequested();
// 1 to abort (logged and acknowledged to the client), else 0.
int COM_iCheckAbort();
// The client's side of COM_iCheckAbort, for operations that read the console keys themselves:
// 1 to abort when the client's input begins with its abort (logged and acknowledged), when the
// client has closed its connection or lost it, or when a close request is pending; the
// console is never read.
int COM_iCheckClientAbort();
// The abort check of a device wait that may also run between commands or after its command's
// reply (motor waits): 1 when the client's input begins with its abort (taken, logged and
// acknowledged once, as COM_iLeadingAborts counts them: "X" alone, or "X?;" whose "?;" stays;
// before the command's reply "CC;" too, whose "C;" stays), or the client has gone, and for the
// rest of a command once a wait has ended early (COM_iInterrupted). A next command ("C;", after
// the reply or between commands "CSH;" and "CC,1;") and any other byte stay for the command
// reader. An abort after the one the command acknowledged is taken and the wait goes on: it
// puts back what the command changed. The close request is the caller's to judge.
int COM_iCheckWaitAbort();
// 1 when a parameter packet was read (its letter and two numbers), -1 to abort, 0 when
// nothing relevant arrived. A packet whose rest does not come within 0.1 s of its letter,
// or holds a character other than a digit, counts as an abort. Sends nothing.
int COM_iReadClientControl(char* letter, int* first, int* second);
// As COM_iCheckAbort, but a client byte that is no abort stays waiting: a parameter packet is
// left for COM_iReadClientControl.
int COM_iCheckAbortKeepingPackets();
// A command's pause of seconds, in slices of at most 50 ms: ends early on a close request
// or when the client has left (1), and with abortable set also on the client's or the
// console's abort (COM_PAUSE_ABORTED: as COM_iCheckAbort, acknowledged already; with
// COM_PAUSE_KEEP_PACKETS as COM_iCheckAbortKeepingPackets); 0 when the whole time passed.
// Nothing for a duration that is not above 0 (NaN included); at most a day.
constexpr int COM_PAUSE_ABORTED = 2;
constexpr int COM_PAUSE_KEEP_PACKETS = 3;
[[nodiscard]] int COM_iPause(double seconds, int abortable);
// The abort acknowledgement (300 s budget); nothing without a client.
void COM_vSendAbortAck();
// At the end of a client's command, and after a deferred reply's motor wait: an "X" or "C"
// that came while it ran and that nothing read (a device wait that ended on a time-out first,
// a command without abort check) is the command's, never a command of its own: taken, logged
// and acknowledged unless the command acknowledged one already. Which bytes are aborts is
// COM_iLeadingAborts's rule, the command reader's: a next command behind them stays. After the
// reply "CSH;" is the client's next command. When leaveToWait is given and, asked once an
// abort waits, says that the wait after the reply has a motion to stop, the abort stays for
// that wait.
void COM_vTakeLateAbort(bool (*leaveToWait)() = nullptr);
// An abort that came once its command had been answered (the command reader found it at the
// head of a block): logged with its code and acknowledged.
void COM_vTakeAbort(int code);
// A progress message with the percentage and, when given, a text (cut so that the message
// keeps its ";" within 79 characters); the bytes sent, 0 without a client.
int COM_iSendProgress(int percent, const char* text);
// The markers around the long focus-board operations; the bytes sent, 0 without a client.
int COM_iSendStartMarker();
int COM_iSendEndMarker();
