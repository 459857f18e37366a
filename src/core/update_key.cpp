// The key this build trusts for its release packages. Weak and in a file of its own, so that a
// program linking its own definition replaces it and no reader folds this value: the update
// tests build programs that trust a key made for them.
#ifndef VELK_UPDATE_PUBLIC_KEY
#define VELK_UPDATE_PUBLIC_KEY ""
#endif

extern "C" {
__attribute__((weak)) extern const char velk_update_public_key[] = VELK_UPDATE_PUBLIC_KEY;
}
