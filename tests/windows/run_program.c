// Runs the program named on its command line (with the rest of the line as
// its arguments) and prints the exit code Windows recorded for it, as its
// last line on standard error:
//   qz_run_program: exit code <decimal> (0x<hex>)
// then exits with that code.
//
// The Windows lane starts every test program through this under Wine. Wine's
// server records a process's exit code when its last thread ends, and then
// gives the Unix process about half a second to be gone before it sends
// KILL. Under the emulator on a loaded machine the Unix side's own exit can
// take longer than that, so the status the shell sees for a program that
// passed may be a KILL. The code recorded here is the program's answer,
// however its Unix process ended.
//
// The program runs in a job that ends with this process: stopping this one
// (a timeout, the lane's stop) stops the program too, as it would if the
// lane had started it itself.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static const char me[] = "qz_run_program";

// What follows this program's own name on its command line, which Windows
// splits as its C runtimes do for the first argument: up to the closing
// quote if it starts with one, otherwise up to a space or a tab.
static const wchar_t *after_own_name(const wchar_t *line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

static void inheritable(HANDLE handle) {
  if (handle && handle != INVALID_HANDLE_VALUE)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

static int failed(const char *what, const wchar_t *command) {
  fprintf(stderr, "%s: %s %ls: error %lu\n", me, what, command, (unsigned long)GetLastError());
  return 125;
}

int main(void) {
  const wchar_t *rest = after_own_name(GetCommandLineW());
  if (!*rest) {
    fprintf(stderr, "usage: %s PROGRAM [ARGUMENTS...]\n", me);
    return 125;
  }
  // CreateProcessW may write into the command line it is given.
  size_t length = wcslen(rest) + 1;
  wchar_t *command = malloc(length * sizeof *command);
  if (!command) return 125;
  memcpy(command, rest, length * sizeof *command);

  HANDLE job = CreateJobObjectW(NULL, NULL);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return failed("cannot make a job for", command);

  STARTUPINFOW start;
  memset(&start, 0, sizeof start);
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  inheritable(start.hStdInput);
  inheritable(start.hStdOutput);
  inheritable(start.hStdError);

  // Suspended until it is in the job, so that nothing it starts escapes it.
  PROCESS_INFORMATION child;
  if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &start, &child))
    return failed("cannot start", command);
  if (!AssignProcessToJobObject(job, child.hProcess)) {
    int status = failed("cannot put into its job", command);
    TerminateProcess(child.hProcess, 125);
    return status;
  }
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);

  DWORD code = 0;
  if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(child.hProcess, &code))
    return failed("cannot wait for", command);
  fflush(stdout);
  fprintf(stderr, "%s: exit code %lu (0x%08lX)\n", me, (unsigned long)code, (unsigned long)code);
  fflush(stderr);
  return (int)code;
}
