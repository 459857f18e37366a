// A suite that needs a program this machine lacks skips on a developer's machine; under CI=true it
// fails and names what is missing instead, so a set-up gap never passes as a skip.
export function skipOrFail(suite, missing) {
  if (process.env.CI === "true") {
    console.error(`${suite}: FAILED — missing under CI=true: ${missing}`);
    process.exit(1);
  }
  console.log(`${suite}: SKIPPED — ${missing}`);
  process.exit(0);
}
