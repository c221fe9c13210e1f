// How the daemon ends once its threads run.
#pragma once

// Ends the process with `status` at once, from any thread: standard output and error are
// flushed, then the process ends without exit handlers or static destructors, so the threads
// still running (RADIUS listener, web workers, timer) never meet a library or an object that is
// already torn down. Nothing is held in memory that a restart needs: sessions are in the
// backup file.
[[noreturn]] void end_daemon_now(int status);
