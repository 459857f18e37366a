// The local model server release this build installs: its version and the SHA-256 digests of its
// archives, build values (src/ollama/CMakeLists.txt). Weak and in a file of their own, so that a
// program or test binary linking its own definitions replaces them and no reader folds the values.
#ifndef VELK_OLLAMA_VERSION
#define VELK_OLLAMA_VERSION ""
#endif
#ifndef VELK_OLLAMA_SHA256_AMD64
#define VELK_OLLAMA_SHA256_AMD64 ""
#endif
#ifndef VELK_OLLAMA_SHA256_ARM64
#define VELK_OLLAMA_SHA256_ARM64 ""
#endif

extern "C" {
__attribute__((weak)) extern const char velk_ollama_version[] = VELK_OLLAMA_VERSION;
__attribute__((weak)) extern const char velk_ollama_sha256_amd64[] = VELK_OLLAMA_SHA256_AMD64;
__attribute__((weak)) extern const char velk_ollama_sha256_arm64[] = VELK_OLLAMA_SHA256_ARM64;
}
