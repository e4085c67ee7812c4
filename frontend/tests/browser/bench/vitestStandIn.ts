// What the page harness takes from the test runner, for a benchmark run without it: a failed
// expectation stops the benchmark.
function fail(): never {
  throw new Error("an expectation of the page harness was used outside the test runner");
}
export const expect = Object.assign(fail, { poll: fail });
