// Runs a program with its arguments as given, no shell between (so a path
// may hold spaces or quotes), and returns what it wrote to standard output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

// `status` receives the wait status (0 for a program that exited with 0),
// or -1 where the program could not be started.
inline std::string run_program(const std::vector<std::string> &argv, int *status) {
  *status = -1;
  std::string out;
  int ends[2];
  if (argv.empty() || pipe(ends) != 0) return out;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return out;
  }
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(ends[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) out.append(buffer, size_t(n));
    else if (errno != EINTR) break;
  }
  close(ends[0]);
  while (waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
  return out;
}
