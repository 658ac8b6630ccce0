// The checks the SDK client scripts share: each failed check is one line printed at the end, and
// the script exits 1 when any failed.

export const failures = [];

export function check(name, got, want) {
  const a = JSON.stringify(got);
  const b = JSON.stringify(want);
  if (a !== b) failures.push(`${name}: got ${a}, want ${b}`);
}

export function finish() {
  for (const failure of failures) console.log(failure);
  process.exit(failures.length === 0 ? 0 : 1);
}
