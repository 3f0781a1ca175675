#ifndef RUNNER_INTERPRETER_CHILD_H_
#define RUNNER_INTERPRETER_CHILD_H_

// When runner is started as the Python program's interpreter rather than as
// the application: a multiprocessing child's command line (exactly one that
// multiprocessing writes, with the pipes and the socket it names open in the
// process, which no names of files can open), or a start under
// an interpreter's name (python, python3, python3.N). The bundle's
// interpreter entry, bin/python3, is such a name for runner, and the
// program's sys.executable names it; so is a virtual environment's
// bin/python. Nothing else decides: not the environment, which every
// descendant inherits, nor the process tree. So the desktop's start of
// runner with a document or a URL is the application's, also from within a
// running application.

// When this start is an interpreter's, runs the process as a Python
// interpreter and returns true with its exit status; false otherwise.
bool run_as_interpreter_child(int argc, char** argv, int* status);

#endif  // RUNNER_INTERPRETER_CHILD_H_
