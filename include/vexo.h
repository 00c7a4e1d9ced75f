/* libvexo: host access to servo drives over serial and USB-serial ports,
 * TCP (found by UDP broadcast), CAN (local adapter channels, gateway drives,
 * the channels of a remote transport server) and EtherCAT (the library is
 * the master).
 *
 * The host sets the library up (InitParser), finds the drives (EnumDevices,
 * AddDevice), then reads, writes and streams their named parameters through
 * device handles 1 to 16. Every function returns an int result code
 * (VEXO_OK and the VEXO_ERR_ codes below), except GetVexoDllMessage; none
 * throws.
 *
 * Threads
 * -------
 * - Any host thread may call the device functions, several at once, also on
 *   one handle: calls on one device are serialised by that device's lock
 *   (a READ in a script keeps it while it waits for the reply, at most
 *   1000 ms per READ).
 * - Set-up and scans (InitParser, CloseParser, EnumDevices, AddDevice) must
 *   not run while another thread uses a handle: a scan deletes the devices
 *   of the previous one, and a handle then names whatever the new scan put
 *   in its slot.
 * - Replies are taken by the library's threads: a receive thread per open
 *   serial port, TCP connection, local CAN channel, gateway and remote
 *   channel, and per EtherCAT master a receive thread and a mailbox thread.
 *   Host callbacks (streamed values, wait-step events) run on one of them,
 *   promptly: on the receive thread of the device's link (a CAN node behind
 *   a gateway: the gateway's thread; an EtherCAT slave: its master's
 *   mailbox thread), never inside a host thread's call. The library's reply
 *   lock is let go before a callback runs, so replies of other links keep
 *   coming while it runs; its own link's replies and values wait for it.
 *   A callback must therefore return quickly and must not call a function
 *   that waits for a reply (ReadVal, WriteVal, WriteValNoSave, ExecScript
 *   and the script-text functions, GetParamMotorValue, LoadProgram,
 *   WriteProgram, UploadDeviceFirmware, EnumDevices) nor one that changes a
 *   subscription (AddParamToStream, RemoveParamFromStream, StartWaitStep,
 *   StopWaitStep: they wait for deliveries running on other threads).
 *   "Also from a callback" below names the functions it may call.
 * - A reply is matched when it arrives, against the reads, streams and
 *   wait-steps registered then; one that nobody wants then is dropped and
 *   never answers a later call. Replies carry no sequence number, so a late
 *   reply (after its READ gave up) is taken by a READ of the same parameter
 *   that already waits on that device.
 * - The library's threads end when their link is closed (ClosePort), when
 *   a scan or InitParser retires the devices of the previous one, and at
 *   the latest when the library is unloaded (dlclose or the end of the
 *   process), which retires everything the host left open. CloseParser
 *   closes the local CAN channels only. Once a scan has reached a transport
 *   server the library stays loaded after dlclose (the ORB keeps pointers
 *   into it) and its remote threads end with the process.
 *
 * Blocking, in short: set-up takes a moment, scans take seconds; a function
 * that runs a script blocks until its replies arrived (at most 1000 ms per
 * READ of the script, and 30 ms after each saving WRITE); a firmware upload
 * blocks for the whole transfer; the rest return at once or after a
 * bounded send (a TCP send gives up after 2 s, a remote call after 2 s). */
#ifndef VEXO_H
#define VEXO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VEXO_API __declspec(dllexport)
#define VEXO_CALLBACK_CONV __stdcall
#else
#define VEXO_API __attribute__((visibility("default")))
#define VEXO_CALLBACK_CONV
#endif

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The callback of streamed values and wait-step events. slot is the handle
 * less one; address the parameter's address (wait-step: what the drive
 * sent); value the converted value (streams: the parameter's ON_READ
 * section run over the streamed raw value; wait-step: the raw value); raw
 * and rawLength the reply's bytes as far as the link kept them (may be 0).
 * Runs on a thread of the library (the device's link's receive thread),
 * outside the library's locks; it holds up that link's other replies until
 * it returns: see "Threads" above. */
typedef void(VEXO_CALLBACK_CONV *HostCallback)(int slot, int address, double value,
                                              const unsigned char *raw, int rawLength);

/* Stand-in for the Windows device-context handle. */
typedef void *HDC;

/* Result codes. Two codes share the value 1: they come from different
 * functions and never meet. */
enum {
  /* Success. */
  VEXO_OK = 0,
  /* InitParser only: the library is set up (also when it already was). */
  VEXO_SET_UP = 1,
  /* A script (the access script of ReadVal, WriteVal and the others, or the
   * text of ExecScript) divided by zero: the script ran its ON_ERROR
   * section, if any. Not a failure of the link. */
  VEXO_DIVISION_BY_ZERO = 1,
  /* A program word or header could not be sent; a serial port could not be
   * opened (or another opener holds it); a TCP connection could not be
   * made. */
  VEXO_ERR_SEND_OR_OPEN = -1,
  /* The serial port's line settings could not be read or applied. */
  VEXO_ERR_LINE_SETTINGS = -2,
  /* The serial port's time-outs could not be read or applied. */
  VEXO_ERR_PORT_TIMEOUTS = -5,
  /* No reply in time: a READ of a script after 1000 ms, a program read
   * after 50 polls. */
  VEXO_ERR_NO_REPLY = -17,
  /* No parameter of that name (a null name counts as unknown, except in
   * ReadVal). */
  VEXO_ERR_NO_SUCH_PARAM = -18,
  /* A script's leading block could not be parsed. */
  VEXO_ERR_SCRIPT_BLOCK = -288,
  /* A script's text was not consumed to its end, or it is longer than
   * 1023 characters (then nothing ran). */
  VEXO_ERR_SCRIPT_NOT_CONSUMED = -290,
  /* The device has no link, no script interpreter or no parameter table
   * (no description file was found for it). */
  VEXO_ERR_NOT_SET_UP = -300,
  /* A null parameter name (ReadVal); a PLC program number outside 0 to 7
   * (StartPLC). */
  VEXO_ERR_BAD_NAME_OR_PROGRAM = -301,
  /* The device's link is not open (OpenPort opens it). */
  VEXO_ERR_PORT_NOT_OPEN = -302,
  /* The serial port is already open. */
  VEXO_ERR_PORT_ALREADY_OPEN = -303,
  /* The handle names no device (below 1, above 16, or an empty slot). */
  VEXO_ERR_BAD_HANDLE = -600,
  /* A null script text. */
  VEXO_ERR_NULL_SCRIPT = -701,
  /* A link failed to carry a command or to connect; no parameter of that
   * name (GetParamAddress) or at that address (GetParamMotorValue). */
  VEXO_ERR_TRANSPORT = -703,
  /* This kind of link does not offer the operation. */
  VEXO_ERR_NOT_OFFERED = -704
};

/* ---- Device access. handle: 1 to 16, as EnumDevices and AddDevice gave
 * them; every function below that takes one answers VEXO_ERR_BAD_HANDLE
 * first when it names no device. Output arguments are written only on
 * success unless said otherwise. */

/* Reads a parameter by name (its access script's read section) into *value.
 * Results: VEXO_OK; VEXO_ERR_BAD_HANDLE; VEXO_ERR_NOT_SET_UP;
 * VEXO_ERR_PORT_NOT_OPEN; VEXO_ERR_BAD_NAME_OR_PROGRAM (null name);
 * VEXO_ERR_NO_SUCH_PARAM; VEXO_ERR_NO_REPLY; VEXO_ERR_SCRIPT_BLOCK;
 * VEXO_ERR_SCRIPT_NOT_CONSUMED; VEXO_DIVISION_BY_ZERO.
 * Blocks until the script's replies arrived: at most 1000 ms per READ.
 * Any host thread; not from a callback. */
VEXO_API int ReadVal(int handle, const char *name, double *value);
/* Writes value to a parameter by name (its write section), and the drive
 * saves it. Results: as ReadVal, except that a null name gives
 * VEXO_ERR_NO_SUCH_PARAM. Blocks for the script's READs (at most 1000 ms
 * each) and 30 ms after each saving WRITE. Any host thread; not from a
 * callback. */
VEXO_API int WriteVal(int handle, const char *name, double value);
/* As WriteVal, but the drive does not save the value (no 30 ms pause). */
VEXO_API int WriteValNoSave(int handle, const char *name, double value);
/* Runs a script text (at most 1023 characters) with in as the value
 * register "val"; *out gets the register afterwards, whatever the result
 * (out may be null). Results: VEXO_OK; VEXO_ERR_BAD_HANDLE;
 * VEXO_ERR_NOT_SET_UP; VEXO_ERR_PORT_NOT_OPEN; VEXO_ERR_NULL_SCRIPT;
 * VEXO_ERR_NO_REPLY; VEXO_ERR_SCRIPT_BLOCK; VEXO_ERR_SCRIPT_NOT_CONSUMED;
 * VEXO_DIVISION_BY_ZERO. Blocks as WriteVal. Any host thread; not from a
 * callback. */
VEXO_API int ExecScript(int handle, const char *text, double in, double *out);
/* The address of a parameter. Results: VEXO_OK; VEXO_ERR_BAD_HANDLE;
 * VEXO_ERR_TRANSPORT (no such parameter, or a null name). Does not block;
 * any thread, also from a callback. */
VEXO_API int GetParamAddress(int handle, const char *name, int *address);
/* *raw gets the raw drive value that writing value to the parameter at
 * address would send (a dry run of its write section: no WRITE goes out,
 * but READ statements of the section still ask the drive). Results: VEXO_OK;
 * VEXO_ERR_BAD_HANDLE; VEXO_ERR_TRANSPORT (no parameter at that address).
 * Takes no device lock; blocks only for READs of the section. Any host
 * thread; not from a callback. */
VEXO_API int GetParamMotorValue(int handle, int address, double value, double *raw);
/* Opens (connects) the device's link. Results: VEXO_OK;
 * VEXO_ERR_BAD_HANDLE; VEXO_ERR_NOT_SET_UP (no link); serial:
 * VEXO_ERR_SEND_OR_OPEN, VEXO_ERR_LINE_SETTINGS, VEXO_ERR_PORT_TIMEOUTS,
 * VEXO_ERR_PORT_ALREADY_OPEN; TCP: VEXO_ERR_SEND_OR_OPEN (refused or
 * failed), VEXO_ERR_TRANSPORT (not connected within 1000 ms); a CAN node
 * (its channel starts taking frames) and an EtherCAT slave (its master's
 * mailbox thread starts polling it): always VEXO_OK. Blocks at most for a
 * TCP connect (1000 ms). Any thread, also from a callback. */
VEXO_API int OpenPort(int handle);
/* Closes the device's link and joins its receive thread. Results: VEXO_OK;
 * VEXO_ERR_BAD_HANDLE; VEXO_ERR_NOT_SET_UP (no link). Blocks until the
 * receive thread ended (bounded). Any thread, also from a callback (on the
 * link's own receive thread too). */
VEXO_API int ClosePort(int handle);
/* Sends the drive's reset-to-factory-defaults command. Results: VEXO_OK;
 * VEXO_ERR_BAD_HANDLE; VEXO_ERR_NOT_SET_UP; VEXO_ERR_PORT_NOT_OPEN. Does
 * not wait for the drive. Any host thread; not from a callback. */
VEXO_API int ResetToFactoryDefault(int handle);
/* raise non-zero: raises the priority of the link's receive thread, else
 * lowers it (a no-op where the system refuses). Results: VEXO_OK;
 * VEXO_ERR_BAD_HANDLE. Does not block; any thread. */
VEXO_API int ModifyPriority(int handle, int raise);
/* Writes the link's name (as "ttyUSB0", an IPv4 address, "CAN.5 on  Ruzuza 1"
 * for a node on local adapter channel 1, "CAN.<node> on <gateway's port>",
 * "CAN.<node> on VTS" on a transport server's channel, "ECAT:<station>") to
 * name, which must hold 43 bytes. Results:
 * VEXO_OK; VEXO_ERR_BAD_HANDLE. Does not block; any thread, also from a
 * callback. */
VEXO_API int GetPortName(int handle, char *name);

/* ---- Streams, wait-step events and PLC programs. */

/* Subscribes callback (may be null: nothing is called) to the parameter's
 * streamed values and asks the drive to add it to its stream list. A
 * second subscription of one parameter replaces the first. Results: VEXO_OK;
 * VEXO_ERR_BAD_HANDLE; VEXO_ERR_NO_SUCH_PARAM (also a null name);
 * VEXO_ERR_TRANSPORT (the command did not go out: the subscription stays,
 * RemoveParamFromStream removes it). Does not wait for the drive. Any host
 * thread; not from a callback. */
VEXO_API int AddParamToStream(int handle, const char *name, HostCallback callback);
/* Ends the parameter's subscription (if any) and asks the drive to drop it
 * from its stream list; once it returns the callback is not called again.
 * Results: VEXO_OK; VEXO_ERR_BAD_HANDLE; VEXO_ERR_NO_SUCH_PARAM. Any host
 * thread; not from a callback. */
VEXO_API int RemoveParamFromStream(int handle, const char *name);
/* Starts / stops the drive's stream (a script text: results and blocking
 * as ExecScript). Any host thread; not from a callback. */
VEXO_API int StartStream(int handle);
VEXO_API int StopStream(int handle);
/* Subscribes callback (may be null) to the drive's wait-step events; a
 * second call replaces the first subscription. Sends nothing. Results:
 * VEXO_OK; VEXO_ERR_BAD_HANDLE. Any host thread; not from a callback. */
VEXO_API int StartWaitStep(int handle, HostCallback callback);
/* Ends the wait-step subscription; once it returns the callback is not
 * called again. Results: VEXO_OK; VEXO_ERR_BAD_HANDLE. */
VEXO_API int StopWaitStep(int handle);
/* Reads PLC program `program` into words (which must hold 255 entries) and
 * its info byte into *info. Returns the number of words read; 0 also when
 * the read failed (no answer, or the words stopped coming; *info is then
 * left alone); VEXO_ERR_BAD_HANDLE; or the result of selecting the program
 * (as WriteVal). Blocks for the transfer: about 5 s when the drive never
 * answers. Any host thread; not from a callback. */
VEXO_API int LoadProgram(int handle, int program, short *words, int *info);
/* Writes count words as PLC program `program` with its info byte. Returns
 * the header word (count | info << 8), 0 for an empty program,
 * VEXO_ERR_SEND_OR_OPEN when a word could not be sent or confirmed,
 * VEXO_ERR_BAD_HANDLE, or the result of selecting the program (as
 * WriteVal). Blocks for the transfer (each word waits for its
 * confirmation, bounded). Any host thread; not from a callback. */
VEXO_API int WriteProgram(int handle, int program, const short *words, int count, int info);
/* Starts PLC program 0 to 7 (VEXO_ERR_BAD_NAME_OR_PROGRAM otherwise, tested
 * before the handle) / stops the PLC: script texts, results and blocking as
 * ExecScript. Any host thread; not from a callback. */
VEXO_API int StartPLC(int handle, int program);
VEXO_API int StopPLC(int handle);

/* ---- CAN channels and gateways. The channel functions answer VEXO_OK and
 * touch nothing when the adapter library is missing or after CloseParser;
 * they send without waiting. Any host thread; not from a callback. */

/* Sets the bit rate (kbit/s) of both local channels; alsoDrives: first
 * tells every drive on them to use it too (and save it). Always VEXO_OK. */
VEXO_API int SetCANBaudRate(int kbit, bool alsoDrives);
/* Starts / stops the trajectory of every node on channel 1. Always
 * VEXO_OK. */
VEXO_API int StartTrajectory(void);
VEXO_API int StopTrajectory(void);
/* Writes the CAN traffic that the gateway of a CAN node relays over
 * Ethernet to a text file at path (a second call closes the first file) /
 * stops it. Results: VEXO_OK; VEXO_ERR_BAD_HANDLE; VEXO_ERR_NOT_OFFERED for
 * a device that is not a CAN node behind an Ethernet gateway. A file that
 * cannot be opened still gives VEXO_OK (nothing is written). Does not
 * block on the link. */
VEXO_API int StartDumpCAN(int handle, const char *path);
VEXO_API int StopDumpCAN(int handle);

/* ---- Set-up and the device scan. Call from one host thread while no other
 * thread uses the library (see "Threads"); never from a callback. */

/* Sets the library up: loads the CAN adapter library (a missing one, or one
 * lacking an entry point, leaves no local CAN channel and puts one line on
 * stdout) and opens its two channels; retires the devices and gateways of
 * an earlier set-up (their links closed, their threads joined) and empties
 * the device table; makes one EtherCAT master per network adapter that
 * libpcap lists and can open (each with its receive thread; the masters of
 * an earlier set-up are retired). Returns VEXO_SET_UP, at once when already
 * set up (until CloseParser); 0 when the transport-server client could not
 * be reset. Blocks briefly. */
VEXO_API int InitParser(void);
/* Closes the two local CAN adapter channels (their receive threads joined;
 * their nodes' devices stay, cut off) and unloads the adapter library; the
 * next InitParser sets everything up again. Devices of other links,
 * EtherCAT masters and remote channels stay until the next scan or set-up,
 * or the library's unload. Returns what unloading the adapter library
 * answered: non-zero when it was loaded and is now freed, 0 when none was
 * loaded. Blocks until the channels' threads ended (bounded: an adapter
 * whose receive never returns is given up after 2 s). */
VEXO_API int CloseParser(void);
/* Scans for drives, in this order (the order of the handles): serial and
 * USB-serial ports; CAN nodes on local adapter channel 1, then 2; Ethernet
 * drives by UDP broadcast on every IPv4 network of the host (a gateway
 * drive gets no handle of its own); CAN nodes behind each gateway, serial
 * gateways first; the EtherCAT slaves behind every network adapter libpcap
 * lists, master by master (a slave failing its bring-up gets no handle);
 * CAN nodes on each channel of the transport server that DNS service
 * discovery names ("_devazadu._tcp"). At most 16 devices. Retires the
 * devices and gateways of the previous scan with their subscriptions.
 * closeAfterProbe: serial drives' ports are closed after their probe and
 * the transport server's channels left inactive (OpenPort opens them);
 * otherwise those stay open. Serial gateways, TCP drives and EtherCAT
 * slaves are left closed either way. Returns the number of devices found:
 * their handles are 1 to that number. Blocks for seconds: 100 ms per serial
 * candidate and up to 1000 ms for each of its two reads, 500 ms per local
 * CAN channel, 1500 ms for the Ethernet answers, 1000 ms per gateway, up to
 * 1000 ms of slave counting per EtherCAT adapter (and up to 2 s per state
 * change of a slave that is slow to come up), up to 2 s for the service
 * look-up (each call to the server bounded by 2 s) and 500 ms per remote
 * channel. The
 * parameter names come from the first tree*.dev (in name order) in the
 * folder of the host program, or in $VEXO_DEVICE_DIR; without one the
 * drives have no parameters, so serial drives are not recognised and none
 * can be read by name: the scan then puts the line "No description file
 * <folder>/tree*.dev" into the message queue (GetVexoDllMessage). */
VEXO_API int EnumDevices(bool closeAfterProbe);
/* Adds the Ethernet drive at a dotted IPv4 address (at most 16 characters)
 * in the lowest free slot without connecting it (OpenPort connects). Always
 * VEXO_OK; a null or longer text, or a full table, adds nothing. Does not
 * block. */
VEXO_API int AddDevice(const char *text);

/* ---- Firmware, messages and display. */

/* Uploads a firmware file to the drive: EtherCAT slaves only, through the
 * slave's mailbox (the port need not be open). The file is sent as 32-bit
 * words in blocks of up to 28, each acknowledged with a running checksum,
 * then every block is read back and compared, then the drive is told to
 * start the new firmware. Progress lines go into the message queue
 * (GetVexoDllMessage): "Uploading", "Uploading <n>%" after each block,
 * "Verifying", "Verifying <n>%" after each block read back, "Starting".
 * Results: VEXO_OK (every block acknowledged and read back equal; the start
 * message is sent whatever its answer); VEXO_ERR_BAD_HANDLE;
 * VEXO_ERR_NOT_SET_UP (no link); VEXO_ERR_TRANSPORT (a null path, a file
 * that cannot be opened or holds no whole 32-bit word: nothing is sent; a
 * block not acknowledged: the drive is told the transfer ends there; a
 * block that reads back different or cannot be read back);
 * VEXO_ERR_NOT_OFFERED (every other link). Blocks for the whole transfer
 * on the calling thread: two mailbox exchanges per 112 bytes of the file,
 * each taking turns with the master's mailbox thread and bounded (200 ms a
 * datagram, 1 s for the slave's answer), so a silent slave fails it within
 * a few seconds. Any host thread; not from a callback. */
VEXO_API int UploadDeviceFirmware(int handle, const char *path);
/* Takes the oldest line of the library's message queue into buffer, which
 * must hold 256 bytes (longer lines are cut there); an empty queue gives
 * "". Does not block (a short lock); any thread, also from a callback. */
VEXO_API void GetVexoDllMessage(char *buffer);
/* Asks the platform for a double-buffered RGBA OpenGL pixel format (24
 * colour, 32 depth bits) on deviceContext and sets it. Always VEXO_OK. Does
 * not block; any host thread. */
VEXO_API int SetOpenGLPixelFormat(HDC deviceContext);

#ifdef __cplusplus
}
#endif

#endif
