// The maker's review key (Ed25519 public key, 64 hex digits): a build value (src/skills/
// CMakeLists.txt), never taken from the network, so nobody between the program and the cloud can
// swap it. Empty: no review verifies. Weak and in a file of its own, so that a program or test
// binary linking its own definition replaces it and no reader folds the value.
#ifndef VELK_SKILL_REVIEW_KEY
#define VELK_SKILL_REVIEW_KEY ""
#endif

extern "C" {
__attribute__((weak)) extern const char velk_skill_review_key[] = VELK_SKILL_REVIEW_KEY;
}
