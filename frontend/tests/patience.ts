// How long a page test waits for something that should come before it calls the wait
// failed: far beyond what two loaded cores delay a page by, so the test lasts as long as
// the work; a wait that runs out then names what never came.
export const patience = 60_000;

// A test's own limit, far above one wait's patience: a test chains several waits, and a
// wait that runs out should fail with what it waited for, not with the test's limit.
export const testLimit = 5 * patience;
