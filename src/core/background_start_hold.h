#pragma once
// Background passes that a start begins (the clean-up retry worker, the
// remote-turn coordinator, the start-up continuity sync) wait here until the
// start has reported itself ready: on a busy or single processor their work
// would otherwise run before the ready line and delay it. Open unless a start
// holds it, so a worker started by anything else runs at once.
namespace orvel {

// Closes the hold; the start calls it before its setup runs.
void hold_background_starts();
// Opens it and lets every waiting pass go on; also safe when it is not held.
void release_background_starts();
// Returns once the hold is open.
void wait_for_background_starts();

}  // namespace orvel
