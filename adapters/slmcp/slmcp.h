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

#include "core/CANPacket.h"

#define SLMCP_API extern "C" __attribute__((visibility("default")))
#define SLMCP_CONTROL 0xC5
#define SLMCP_CONTROL_RATE 1
#define SLMCP_REGISTER_RATE 0

typedef uintptr_t SlmcpHandle;

SLMCP_API SlmcpHandle CnOpen(uint8_t channel);
SLMCP_API void CnClose(SlmcpHandle h);
SLMCP_API int CnInit(SlmcpHandle h, void* info64, int mode);
SLMCP_API int CnSetMaskFilters(SlmcpHandle h, uint32_t code, uint32_t mask);
SLMCP_API int CnSetBaudRate(SlmcpHandle h, uint8_t rateCode);
SLMCP_API int CnRecievePackets(SlmcpHandle h, CANPacket* out, int* count);
SLMCP_API int CnSendPackets(SlmcpHandle h, const CANPacket* frames, int count, uint8_t* result);
SLMCP_API int CnRecieveEnable(SlmcpHandle h);
SLMCP_API int CnRecieveDisable(SlmcpHandle h);
#ifndef SLMCP_OMIT_SERIAL_NUMBER
SLMCP_API int CnGetSerialNumber(SlmcpHandle h, char* out, int room);
#endif
SLMCP_API int CnSetRegisters(SlmcpHandle h, int index, uint32_t value);
SLMCP_API int CnGetRegisters(SlmcpHandle h, int index, uint32_t* value);
SLMCP_API int CnSetDevParameters(SlmcpHandle h, const void* data, int len);
SLMCP_API int CnGetDevParameters(SlmcpHandle h, void* data, int len);

#endif
