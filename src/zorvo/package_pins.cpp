// The creative apps' packages this build pins: "<package>:<version>:<sha256>" entries separated by
// commas, the build value VELK_ZORV_PACKAGES (src/zorvo/CMakeLists.txt). Weak and in a file of its
// own, so that a program or test binary linking its own definition replaces it and no reader folds
// the value.
#ifndef VELK_ZORV_PACKAGES
#define VELK_ZORV_PACKAGES ""
#endif

extern "C" {
__attribute__((weak)) extern const char velk_zorv_package_pins[] = VELK_ZORV_PACKAGES;
}
