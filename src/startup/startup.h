// The program's start-up sequence, strictly in this order; the first failing
// step ends the process:
//   1. parse the options (help: status 0; parser error: status 2)
//   2. mode, listen or forward missing: usage text, status 1
//   3. load the key; 4. refuse an empty key
//   5. derive the key and build the cipher
//   6. resolve forward; 7. bind listen
//   8. log the start-up line; 9. run the relay of the mode, or refuse it
// Every failure from step 3 on is logged and ends the process with status 1.
#pragma once

namespace quorvane {

// Does not return while a relay runs.
int runMain(int argc, char** argv);

}  // namespace quorvane
