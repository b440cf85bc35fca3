/* vorn-report: reads a snapshot back from a store and prints a summary
 * for a person, or the report as JSON. The exit status says what was
 * found, so scripts can rely on it. */
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli_setup.h"
#include "read_file.h"
#include "report_input.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"
#include "vorn_report/symbols.h"

namespace
{

namespace cmd = vorn::report::cmd;

// Scripts depend on these numbers and k_footer states them, so the two change together.
enum exit_code {
	exit_complete = 0,
	exit_partial = 1,
	exit_none = 2,
	exit_unreadable = 3,
	exit_usage = cmd::k_exit_usage,
};

// build binds the command line straight to these members; symbols.strip_prefix has no option and
// is worked out in run.
struct report_options {
	bool json = false;
	bool previous = false;
	vorn::report::summary_options summary;
	vorn::report::symbol_sources symbols;
	std::vector<std::string> inputs;
};

const char k_description[] =
	"vorn-report: read a snapshot back and print a summary for a person "
	"(what happened, the CPUs, the threads by stack, the blocked and "
	"lock-up flagged threads, the kernel log the store kept), or the "
	"whole report as JSON.\n"
	"INPUT is an area image (a board's reserved area dumped into a file, "
	"or the simulator's store file), a directory of region files read "
	"back from a board (one file per region, named by the region, with "
	"the store's status) or written by vorn-collect, or a text file "
	"holding one region, named by its file name or given as NAME=PATH. "
	"Only regular files are read: a region's file up to 64 MiB, an image "
	"up to 1 GiB.";

const char k_footer[] =
	"Exit status: 0 complete snapshot; 1 partial snapshot (something is "
	"cut, lost, missing or unreadable: the summary says what); 2 no "
	"snapshot found; 3 an input, the kernel image or the modules' "
	"directory could not be read (or an input is no regular file or too "
	"long); 64 a usage error.";

// The options keep references into o, so o must stay in place until the command line has been
// parsed.
void build(CLI::App &app, report_options &o)
{
	cmd::setup_app(app, "vorn-report", k_description, k_footer);
	app.add_flag("--json", o.json,
		     "print the report as JSON (docs/report-json.md)")
		->group("Output");
	app.add_option("--frames", o.summary.top_frames,
		       "frames shown per trace in the summary (default 3)")
		->type_name("N")
		->check(CLI::Range(0, 64))
		->group("Output");
	app.add_flag("--previous", o.previous,
		     "read the contents an earlier load left instead")
		->group("Input");
	app.add_option("INPUT", o.inputs,
		       "an area image, a readback or collected directory, or "
		       "region files")
		->required()
		->group("Input");
	// Kept so that --modules can name it as a requirement: a modules' directory without a kernel
	// image is a usage error.
	CLI::Option *vmlinux =
		app.add_option("--vmlinux", o.symbols.vmlinux,
			       "the kernel image: frames get file and line "
			       "(with its debug information), raw stack words "
			       "their symbol, and the scheduler's frames are "
			       "folded by its .sched.text")
			->type_name("PATH")
			->group("Symbols");
	app.add_option("--modules", o.symbols.modules_dir,
		       "where the modules' .ko files are, for their frames")
		->type_name("DIR")
		->needs(vmlinux)
		->group("Symbols");
}

/* The report to standard output as it is made. */
bool write_report(const vorn::report::report &r, bool json,
		  const vorn::report::summary_options &opt)
{
	cmd::fd_buffer buf(STDOUT_FILENO);
	std::ostream out(&buf);
	if (json)
		vorn::report::write_json(r, out);
	else
		out << vorn::report::to_summary(r, opt);
	// Flushed before the buffer is asked, so that a failure on the last bytes counts too.
	out.flush();
	return !buf.failed();
}

/* The regions of every input, or the exit status when one cannot be
 * read. */
int load_inputs(const report_options &o, cmd::loaded_regions *loaded)
{
	// All inputs add to the same loaded_regions, so several files or directories make one report.
	// The first that cannot be read ends the run before anything is printed on standard output.
	for (const std::string &in : o.inputs) {
		std::string error;
		if (!cmd::load_argument(in, o.previous, loaded, &error)) {
			std::fprintf(stderr, "vorn-report: %s\n",
				     error.c_str());
			return exit_unreadable;
		}
	}
	// Checked before the parse, so a mistyped path ends the run instead of giving a report without
	// symbols. A path that was not given is empty and is passed over.
	for (const std::string *path :
	     {&o.symbols.vmlinux, &o.symbols.modules_dir}) {
		std::error_code ec;
		if (!path->empty() && !std::filesystem::exists(*path, ec)) {
			std::fprintf(stderr,
				     "vorn-report: %s: no such file or "
				     "directory\n",
				     path->c_str());
			return exit_unreadable;
		}
	}
	// No exit status is negative, while 0 already means a complete snapshot; -1 therefore tells
	// run to go on.
	return -1;
}

// A status of none leaves the switch and shares the final return, so a value outside the enum
// would also read as no snapshot.
int exit_for(vorn::report::snapshot_status status)
{
	switch (status) {
	case vorn::report::snapshot_status::complete:
		return exit_complete;
	case vorn::report::snapshot_status::partial:
		return exit_partial;
	case vorn::report::snapshot_status::none:
		break;
	}
	return exit_none;
}

int run(report_options &o)
{
#ifndef VORN_REPORT_IMAGE
	// Refused before any input is read. Testing vmlinux alone is enough, since --modules cannot be
	// given without it.
	if (!o.symbols.vmlinux.empty()) {
		std::fputs("vorn-report: this build reads no kernel image (it "
			   "is built without libdw)\n",
			   stderr);
		return exit_usage;
	}
#endif
	// Owns the texts that the regions point into, so it has to live through the parse.
	cmd::loaded_regions loaded;
	int status = load_inputs(o, &loaded);
	if (status >= 0)
		return status;
	vorn::report::report r =
		vorn::report::parse_regions(loaded.regions, loaded.store);
#ifdef VORN_REPORT_IMAGE
	if (!o.symbols.vmlinux.empty()) {
		/* File names as the kernel tree has them: relative to the
		 * directory the image was built in. */
		std::error_code ec;
		// With the image at /build/linux/vmlinux the prefix is "/build/linux/", and
		// /build/linux/kernel/panic.c is shown as kernel/panic.c. Symbolic links are resolved
		// first. If that fails, the prefix stays as it was and the names are not shortened by it.
		std::filesystem::path dir =
			std::filesystem::canonical(o.symbols.vmlinux, ec)
				.parent_path();
		if (!ec)
			o.symbols.strip_prefix = dir.string() + "/";
		// Symbol warnings go to stderr, which keeps JSON on standard output parseable, and they do
		// not change the exit status: the report is still written, with whatever could be
		// resolved.
		for (const std::string &w :
		     vorn::report::symbolize(&r, o.symbols))
			std::fprintf(stderr, "vorn-report: %s\n", w.c_str());
	}
#endif
	// A failed write outranks what was found: even a complete snapshot then exits with 3, so a
	// script does not take cut output for a whole report.
	if (!write_report(r, o.json, o.summary)) {
		std::fprintf(stderr, "vorn-report: cannot write the output\n");
		return exit_unreadable;
	}
	return exit_for(r.status);
}

} // namespace

int main(int argc, char **argv)
{
	// Declared before app, and so destroyed after it, because app's options refer to its members.
	report_options o;
	CLI::App app;
	build(app, o);
	return cmd::command_main(app, argc, argv, [&o] { return run(o); });
}
