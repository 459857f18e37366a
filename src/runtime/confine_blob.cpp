// The static confine program, carried inside this program and installed into every sandbox root.
#include <string_view>

#include "runtime/confinement.hpp"

// The bytes of the built helper, taken in by the assembler (its path comes from the build).
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl velk_confine_binary_start\n"
    "velk_confine_binary_start:\n"
    ".incbin \"" VELK_CONFINE_BINARY "\"\n"
    ".globl velk_confine_binary_end\n"
    "velk_confine_binary_end:\n"
    ".previous\n");

extern "C" const char velk_confine_binary_start[];
extern "C" const char velk_confine_binary_end[];

namespace velk::runtime {

std::string_view confine_program_text() {
  return {velk_confine_binary_start, static_cast<std::size_t>(velk_confine_binary_end - velk_confine_binary_start)};
}

}  // namespace velk::runtime
