// The exported set-up and scan functions.
#include "discovery/DeviceScan.h"
#include "discovery/ParserSetup.h"
#include "include/vexo.h"

extern "C" {

VEXO_API int InitParser(void) { return ParserSetup::Init(); }

VEXO_API int CloseParser(void) { return ParserSetup::Close(); }

VEXO_API int EnumDevices(bool closeAfterProbe) { return DeviceScan(closeAfterProbe).Run(); }

}  // extern "C"
