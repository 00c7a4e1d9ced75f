/* Stand-in for the CAN adapter library "slmcp": two channels, each reaching a
 * virtual CAN bus served on a Unix-domain socket. The socket of channel n is
 * named by the environment variable SLMCP_BUSn (default /tmp/slmcp-busn).
 *
 * Records cross the socket as 16-byte frame records (identifier word, length,
 * eight data bytes, two reserved bytes, flags), one record per message of a
 * SOCK_SEQPACKET connection. A record whose reserved[0] is SLMCP_CONTROL is a
 * control record of the library, not a frame: reserved[1] SLMCP_CONTROL_RATE
 * carries a new rate code in data[0]. Register 0 (CnGetRegisters) reads the
 * rate code too. */
#ifndef SLMCP_H
#define SLMCP_H
#include <stdint.h>

#include "transport/can/CANAdapterEntryPoints.h"

#define SLMCP_API extern "C" __attribute__((visibility("default")))
#define SLMCP_CONTROL 0xC5
#define SLMCP_CONTROL_RATE 1
#define SLMCP_REGISTER_RATE 0

typedef CnHandle SlmcpHandle;

/* Every entry point of the adapter binding. A test variant that omits one
 * (SLMCP_OMIT_SERIAL_NUMBER) leaves out only its definition. */
#define SLMCP_DECLARE(name, result, params) SLMCP_API result Cn##name params;
CAN_ADAPTER_ENTRY_POINTS(SLMCP_DECLARE)
#undef SLMCP_DECLARE

#endif
