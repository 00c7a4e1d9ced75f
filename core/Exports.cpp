// The device exports: each finds the device of its handle first (-600), then
// goes to the device, its port, its parameters or the request registry.
#include <cstdio>
#include <cstring>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/DriveCommand.h"
#include "core/ExternalHandler.h"
#include "core/MessageLog.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/Port.h"
#include "core/ProgramReader.h"
#include "core/RequestRegistry.h"
#include "core/ScriptInterpreter.h"
#include "core/StreamSubscription.h"
#include "platform/Clock.h"
#include "platform/PixelFormat.h"
#include "vexo.h"

namespace {
// A parameter of the device by name, or null (a null name finds nothing).
Param* FindParam(Device* d, const char* name) {
  // A device with no parameter table finds nothing, the same as an unknown name or a negative
  // index from FindByName.
  if (!name || !d->table) return nullptr;
  int i = d->table->FindByName(name);
  return i < 0 ? nullptr : d->table->At(i);
}

// The value register is set to 0.0 before the text runs, and its value afterwards is not returned.
int RunText(int handle, const char* text) { return ExecScript(handle, text, 0.0, nullptr); }

// Puts r into the parameter's stream field and unregisters the request it
// held, all under the registry's lock: two host threads streaming one
// parameter each take a different old request, so none is released twice.
// The caller removes what comes back (null: nothing was there), which also
// waits for a delivery to it still running.
Requests::Request* SwapStream(Param* p, Requests::Request* r) {
  PendingRequests.Lock();
  Requests::Request* old = p->stream;
  p->stream = r;
  PendingRequests.Unregister(old);
  PendingRequests.Unlock();
  return old;
}

// The "ip3" step of the program exports: select the program.
int SelectProgram(Device* d, int program) {
  // The select is a saved write of "ip3". A failing write returns its code at once with no pause;
  // each successful select is followed by a 100 ms sleep before the program transfer.
  int r = d->WriteVal("ip3", double(program), true);
  if (r != 0) return r;
  Clock::SleepMs(100);
  return 0;
}
}  // namespace

extern "C" {

// A device with no port bound yet (see Device::BindPort) answers VEXO_ERR_NOT_SET_UP instead of
// reaching the port.
VEXO_API int OpenPort(int handle) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  if (!d->port) return VEXO_ERR_NOT_SET_UP;
  return d->port->Open();
}

VEXO_API int ClosePort(int handle) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  if (!d->port) return VEXO_ERR_NOT_SET_UP;
  return d->port->Close();
}

// The export only resolves the handle; the lock and the wait for the reply are inside
// Device::ReadVal.
VEXO_API int ReadVal(int handle, const char* name, double* value) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  return d->ReadVal(name, value);
}

VEXO_API int WriteVal(int handle, const char* name, double value) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  return d->WriteVal(name, value, true);
}

// Same as WriteVal except that save is false.
VEXO_API int WriteValNoSave(int handle, const char* name, double value) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  return d->WriteVal(name, value, false);
}

VEXO_API int ResetToFactoryDefault(int handle) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  return d->ResetToFactoryDefault();
}

// A null buffer succeeds with nothing written. With no port, the buffer receives an empty string.
VEXO_API int GetPortName(int handle, char* name) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  if (!name) return 0;
  if (!d->port) {
    name[0] = '\0';
    return 0;
  }
  d->port->GetName(name);
  return 0;
}

// Any non-zero raise raises the priority and zero lowers it. A device without a port succeeds
// doing nothing.
VEXO_API int ModifyPriority(int handle, int raise) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  if (!d->port) return 0;
  if (raise)
    d->port->RaisePriority();
  else
    d->port->LowerPriority();
  return 0;
}

VEXO_API int UploadDeviceFirmware(int handle, const char* path) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  if (!d->port) return VEXO_ERR_NOT_SET_UP;
  return d->port->UploadFirmware(path);
}

VEXO_API int ExecScript(int handle, const char* text, double in, double* out) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  // The lock is held from setting the value register until it is read back, so another host
  // thread's script cannot change the register in between.
  FairRecursiveLock::Guard g(d->lock);
  Param* val = d->table ? d->table->ValueRegisterParam() : nullptr;
  if (val) val->SetValue(in);
  int r = d->ExecScript(text);
  // Without a value register parameter, out gets in unchanged: in 2.5 gives out 2.5.
  if (out) *out = val ? val->GetValue() : in;
  return r;
}

VEXO_API int StartPLC(int handle, int program) {
  // Programs 0 to 7 only. 255 is the value StopPLC sends, and 17 is DriveCommand::PLC; program 3
  // builds "WRITE_CMD 17 none 3\r\n".
  if (program < 0 || program > 7) return VEXO_ERR_BAD_NAME_OR_PROGRAM;
  char text[64];
  snprintf(text, sizeof text, "WRITE_CMD 17 none %d\r\n", program);
  return RunText(handle, text);
}

VEXO_API int StopPLC(int handle) { return RunText(handle, "WRITE_CMD 17 none 255\r\n"); }
// The numbers 2 and 4 are the StartStream and StopStream command bytes.
VEXO_API int StartStream(int handle) { return RunText(handle, "WRITE_SHORT 2\r\n"); }
VEXO_API int StopStream(int handle) { return RunText(handle, "WRITE_SHORT 4\r\n"); }

VEXO_API int LoadProgram(int handle, int program, short* words, int* info) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  if (int r = SelectProgram(d, program)) return r;
  int n = d->ReadProgram(words);
  // ReadProgram's -1 or -17 become 0, so a failed read looks like zero words. info is written for
  // any read that did not fail, including one of 0 words.
  if (n < 0) return 0;
  if (info) *info = d->programReader->info;
  return n;
}

VEXO_API int WriteProgram(int handle, int program, const short* words, int count, int info) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  if (int r = SelectProgram(d, program)) return r;
  // Returns the header word, 0 or -1 from Device::WriteProgram, or the select's error.
  return d->WriteProgram(words, count, info);
}

VEXO_API int AddParamToStream(int handle, const char* name, HostCallback callback) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  Param* p = FindParam(d, name);
  if (!p) return VEXO_ERR_NO_SUCH_PARAM;
  auto* handler = new Requests::StreamSubscription(handle - 1, p->address, callback);
  // The subscription is keyed by reply type Value, the parameter's address and slot handle - 1,
  // the same slot given to the handler.
  Requests::Request* r = PendingRequests.Register(DriveCommand::Value, p->address, handler, handle - 1);
  // The handler allocated above is referenced only by this request.
  r->ownsHandler = true;
  // A second subscription replaces the first, which could not be removed
  // otherwise.
  if (Requests::Request* old = SwapStream(p, r)) PendingRequests.Remove(old);
  // The subscription is already registered and stored in the parameter at this point, so it stays
  // in place when VEXO_ERR_TRANSPORT comes back for a missing port or a failed send.
  if (!d->port) return VEXO_ERR_TRANSPORT;
  return d->port->SendCommandEx(DriveCommand::AddToStream, p->address, 0) != 0 ? VEXO_ERR_TRANSPORT : 0;
}

VEXO_API int RemoveParamFromStream(int handle, const char* name) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  Param* p = FindParam(d, name);
  if (!p) return VEXO_ERR_NO_SUCH_PARAM;
  // The local subscription is removed before the drive is told. The send's result is ignored, and
  // 0 is returned even with no port.
  if (Requests::Request* r = SwapStream(p, nullptr)) PendingRequests.Remove(r);
  if (d->port) d->port->SendCommandEx(DriveCommand::RemoveFromStream, p->address, 0);
  return 0;
}

VEXO_API int StartWaitStep(int handle, HostCallback callback) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  auto* handler = new Requests::ExternalHandler(callback);
  // Registered with address -1 rather than a parameter address. SetWaitStep replaces and removes
  // any earlier subscription of the slot, so repeated calls leave one.
  Requests::Request* r = PendingRequests.Register(DriveCommand::WaitStep, -1, handler, handle - 1);
  r->ownsHandler = true;
  DeviceTable::SetWaitStep(handle - 1, r);
  return 0;
}

VEXO_API int StopWaitStep(int handle) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  // Succeeds also when the slot has no subscription.
  DeviceTable::ClearWaitStep(handle - 1);
  return 0;
}

VEXO_API int GetParamAddress(int handle, const char* name, int* address) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  Param* p = FindParam(d, name);
  // An unknown name answers VEXO_ERR_TRANSPORT here. address is written only on success.
  if (!p) return VEXO_ERR_TRANSPORT;
  if (address) *address = p->address;
  return 0;
}

// Converts a user value to the parameter's raw integer. The value goes into the value register,
// the interpreter runs the parameter's name as a WriteSave statement, and GetRaw then reads the
// result (fixed point when the service is non-zero).
VEXO_API int GetParamMotorValue(int handle, int address, double value, double* raw) {
  Device* d = GetDevice(handle);
  if (!d) return VEXO_ERR_BAD_HANDLE;
  Param* p = d->table ? d->table->FindPtrByAddress(address) : nullptr;
  if (!p) return VEXO_ERR_TRANSPORT;
  d->table->ValueRegisterParam()->SetValue(value);
  d->interpreter->Execute(p->name, ScriptInterpreter::WriteSave, 0, 1);
  if (raw) *raw = double(p->GetRaw());
  return 0;
}

// Requests a double-buffered RGBA window format with 24 colour bits and 32 depth bits. The results
// of choosing and setting are ignored, and 0 is returned.
VEXO_API int SetOpenGLPixelFormat(HDC deviceContext) {
  PIXELFORMATDESCRIPTOR pfd;
  memset(&pfd, 0, sizeof pfd);
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 24;
  pfd.cDepthBits = 32;
  pfd.iLayerType = PFD_MAIN_PLANE;
  int format = PixelFormat::ChooseFormat(deviceContext, &pfd);
  PixelFormat::SetFormat(deviceContext, format, &pfd);
  return 0;
}

// Writes the oldest message, or an empty string, into buffer, which must hold MessageLog::MaxLine
// bytes.
VEXO_API void GetVexoDllMessage(char* buffer) { DllMessages.Pop(buffer); }

}  // extern "C"
