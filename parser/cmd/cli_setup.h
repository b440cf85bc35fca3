/* The command line of the reader's commands (vorn-report, vorn-collect):
 * CLI11 in vorn-sim's style (a description, options by group with their
 * value names and ranges, the exit status in a footer), and one way to
 * end on --help or a usage error. */
#ifndef VORN_REPORT_CMD_CLI_SETUP_H
#define VORN_REPORT_CMD_CLI_SETUP_H

#include <CLI/CLI.hpp>
#include <string>

namespace vorn::report::cmd
{

/* A usage error: what the reader's commands exit with. */
constexpr int k_exit_usage = 64;

/* Names the command, says what it does, and puts the exit status under
 * the options. */
void setup_app(CLI::App &app, const std::string &name,
	       const std::string &description, const std::string &footer);

/* Parses argv. -1: go on. 0: --help was printed to stdout. k_exit_usage:
 * "NAME: what is wrong" and "see NAME --help" were printed to stderr. */
int parse_command_line(CLI::App &app, int argc, char **argv);

/* A command's main(): parses argv, then runs what the options ask for. */
template <class Run>
int command_main(CLI::App &app, int argc, char **argv, Run run)
{
	int status = parse_command_line(app, argc, argv);
	return status >= 0 ? status : run();
}

} // namespace vorn::report::cmd

#endif /* VORN_REPORT_CMD_CLI_SETUP_H */
