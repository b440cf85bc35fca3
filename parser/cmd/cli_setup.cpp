/*
 * Sets up a CLI11 command and turns the outcome of parsing into an exit status, or -1 to go on.
 */
#include "cli_setup.h"

#include <cstdio>

namespace vorn::report::cmd
{

void setup_app(CLI::App &app, const std::string &name,
	       const std::string &description, const std::string &footer)
{
	app.name(name);
	app.description(description);
	app.footer(footer);
	app.get_formatter()->column_width(30);
}

int parse_command_line(CLI::App &app, int argc, char **argv)
{
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &) {
		// CallForHelp is itself a ParseError, so it has to be caught first or --help would end as
		// a usage error.
		std::fputs(app.help().c_str(), stdout);
		return 0;
	} catch (const CLI::ParseError &e) {
		std::fprintf(stderr, "%s: %s\nsee %s --help\n",
			     app.get_name().c_str(), e.what(),
			     app.get_name().c_str());
		return k_exit_usage;
	}
	return -1;
}

} // namespace vorn::report::cmd
