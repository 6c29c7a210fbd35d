#pragma once

namespace dovrel::test {

// For tests of libraries that keep process-wide state from one test to the next (GLib's
// shared session-bus connection outlives the private bus a test started): runs the
// current test again, alone, in a fresh process of this test program and reports that
// run's failures here. Returns true in the calling process, which should then end the test
// at once, and false in the fresh process, which runs the test's body.
bool rerun_in_own_process();

}  // namespace dovrel::test
