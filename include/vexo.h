/* libvexo: host access to servo drives over serial, Ethernet, CAN and
 * EtherCAT links. Every function returns an int result code (see below),
 * except GetVexoDllMessage. */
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

/* Streamed values and wait-step events; called on a receive thread of the
 * library while its reply dispatch lock is held: return quickly and do not
 * call back into the library from it for anything that waits on a reply. */
typedef void(VEXO_CALLBACK_CONV *HostCallback)(int slot, int address, double value,
                                              const unsigned char *raw, int rawLength);

/* Stand-in for the Windows device-context handle. */
typedef void *HDC;

/* Result codes. */
enum {
  VEXO_OK = 0,
  VEXO_SET_UP = 1,               /* InitParser: set up; scripts: division by zero */
  VEXO_DIVISION_BY_ZERO = 1,
  VEXO_ERR_SEND_OR_OPEN = -1,    /* program word not sent; port or TCP connect failed */
  VEXO_ERR_LINE_SETTINGS = -2,
  VEXO_ERR_PORT_TIMEOUTS = -5,
  VEXO_ERR_NO_REPLY = -17,
  VEXO_ERR_NO_SUCH_PARAM = -18,
  VEXO_ERR_SCRIPT_BLOCK = -288,
  VEXO_ERR_SCRIPT_NOT_CONSUMED = -290,
  VEXO_ERR_NOT_SET_UP = -300,
  VEXO_ERR_BAD_NAME_OR_PROGRAM = -301,
  VEXO_ERR_PORT_NOT_OPEN = -302,
  VEXO_ERR_PORT_ALREADY_OPEN = -303,
  VEXO_ERR_BAD_HANDLE = -600,
  VEXO_ERR_NULL_SCRIPT = -701,
  VEXO_ERR_TRANSPORT = -703,
  VEXO_ERR_NOT_OFFERED = -704
};

/* Device access; handles are 1 to 16. */
VEXO_API int ReadVal(int handle, const char *name, double *value);
VEXO_API int WriteVal(int handle, const char *name, double value);
VEXO_API int WriteValNoSave(int handle, const char *name, double value);
VEXO_API int ExecScript(int handle, const char *text, double in, double *out);
VEXO_API int GetParamAddress(int handle, const char *name, int *address);
VEXO_API int GetParamMotorValue(int handle, int address, double value, double *raw);
VEXO_API int OpenPort(int handle);
VEXO_API int ClosePort(int handle);
VEXO_API int ResetToFactoryDefault(int handle);
VEXO_API int ModifyPriority(int handle, int raise);
/* name must hold 43 bytes (a CAN node behind a gateway has the longest). */
VEXO_API int GetPortName(int handle, char *name);

/* Streams, wait-step events and PLC programs. */
VEXO_API int AddParamToStream(int handle, const char *name, HostCallback callback);
VEXO_API int RemoveParamFromStream(int handle, const char *name);
VEXO_API int StartStream(int handle);
VEXO_API int StopStream(int handle);
VEXO_API int StartWaitStep(int handle, HostCallback callback);
VEXO_API int StopWaitStep(int handle);
/* words must hold 255 entries. */
VEXO_API int LoadProgram(int handle, int program, short *words, int *info);
VEXO_API int WriteProgram(int handle, int program, const short *words, int count, int info);
VEXO_API int StartPLC(int handle, int program);
VEXO_API int StopPLC(int handle);

/* CAN channels and gateways. The channel exports answer 0 and touch nothing
 * when the adapter library is missing or after CloseParser. */
VEXO_API int SetCANBaudRate(int kbit, bool alsoDrives);
VEXO_API int StartTrajectory(void);
VEXO_API int StopTrajectory(void);
VEXO_API int StartDumpCAN(int handle, const char *path);
VEXO_API int StopDumpCAN(int handle);

/* Set-up and the device scan. InitParser returns 1 when set up; CloseParser
 * the result of unloading the CAN adapter library (0 when none was loaded);
 * EnumDevices the number of devices found, whose handles are 1 to that
 * number. A scan throws away the devices of the previous scan. */
VEXO_API int InitParser(void);
VEXO_API int CloseParser(void);
VEXO_API int EnumDevices(bool closeAfterProbe);
/* Adds the Ethernet drive at a dotted IPv4 address (at most 16 characters)
 * in the lowest free slot without connecting it (OpenPort connects). Always
 * 0; a null or longer text, or a full table, adds nothing. */
VEXO_API int AddDevice(const char *text);

/* Firmware, messages and display. */
VEXO_API int UploadDeviceFirmware(int handle, const char *path);
/* buffer must hold 256 bytes; longer lines are cut there. */
VEXO_API void GetVexoDllMessage(char *buffer);
VEXO_API int SetOpenGLPixelFormat(HDC deviceContext);

#ifdef __cplusplus
}
#endif

#endif
