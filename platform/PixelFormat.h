#pragma once
#include <cstdint>

// Stand-ins for the two GDI calls behind SetOpenGLPixelFormat. The last call
// of each is kept so a host (or test) can see what was asked.
// Threads: any thread may call; one lock guards the record and the offered
// format.
struct PIXELFORMATDESCRIPTOR {
  uint16_t nSize;
  uint16_t nVersion;
  uint32_t dwFlags;
  uint8_t iPixelType;
  uint8_t cColorBits;
  uint8_t cRedBits, cRedShift, cGreenBits, cGreenShift, cBlueBits, cBlueShift;
  uint8_t cAlphaBits, cAlphaShift;
  uint8_t cAccumBits, cAccumRedBits, cAccumGreenBits, cAccumBlueBits, cAccumAlphaBits;
  uint8_t cDepthBits;
  uint8_t cStencilBits;
  uint8_t cAuxBuffers;
  uint8_t iLayerType;
  uint8_t bReserved;
  uint32_t dwLayerMask;
  uint32_t dwVisibleMask;
  uint32_t dwDamageMask;
};
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40, "descriptor layout");

enum : uint32_t {
  PFD_DOUBLEBUFFER = 0x01,
  PFD_DRAW_TO_WINDOW = 0x04,
  PFD_SUPPORT_OPENGL = 0x20,
};
enum : uint8_t { PFD_TYPE_RGBA = 0, PFD_MAIN_PLANE = 0 };

class PixelFormat {
 public:
  struct Record {
    int chooseCalls = 0;
    int setCalls = 0;
    void* lastDeviceContext = nullptr;
    int lastFormat = 0;
    PIXELFORMATDESCRIPTOR lastDescriptor{};
  };
  // Answers the format that ChooseFormat will return (0: none offered).
  static void SetOffered(int format);
  static int ChooseFormat(void* deviceContext, const PIXELFORMATDESCRIPTOR* pfd);
  static bool SetFormat(void* deviceContext, int format, const PIXELFORMATDESCRIPTOR* pfd);
  static Record Last();
};
