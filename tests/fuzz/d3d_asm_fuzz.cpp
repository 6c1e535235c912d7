// Shader assembly from arbitrary bytes: an error or a program, never a crash.
#include "platform/d3d_asm.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string glsl, errors;
    bool vertex = false;
    d3d_asm_translate(reinterpret_cast<const char *>(data), size, &glsl, &errors, &vertex);
    return 0;
}
