/* vorn-report: reads a snapshot back from a store and prints a summary
 * for a person, or the report as JSON. The exit status says what was
 * found, so scripts can rely on it. */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "read_file.h"
#include "report_input.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"
#include "vorn_report/symbols.h"

namespace
{

enum exit_code {
	exit_complete = 0,
	exit_partial = 1,
	exit_none = 2,
	exit_unreadable = 3,
	exit_usage = 64,
};

const char usage[] =
	"usage: vorn-report [--json] [--previous] [--frames N]\n"
	"                   [--vmlinux PATH [--modules DIR] [--addr2line PATH]]\n"
	"                   INPUT...\n"
	"\n"
	"INPUT is an area image (a board's reserved area dumped into a file,\n"
	"or the simulator's store file), a directory of region files read\n"
	"back from a board (one file per region, named by the region, with\n"
	"the store's status) or written by vorn-collect, or a text file\n"
	"holding one region, named by its file name or given as NAME=PATH.\n"
	"Only regular files are read: a region's file up to 64 MiB, an image\n"
	"up to 1 GiB.\n"
	"\n"
	"  --json       print the report as JSON (schema version 2)\n"
	"  --previous   read the contents an earlier load left instead\n"
	"  --frames N   frames shown per trace in the summary (default 3)\n"
	"  --vmlinux PATH  the kernel image (with its symbols, and debug info\n"
	"               for source lines): frames get file and line, raw stack\n"
	"               words that point into kernel text get their symbol, and\n"
	"               the scheduler's frames are folded by its .sched.text\n"
	"  --modules DIR  where the modules' .ko files are, for their frames\n"
	"  --addr2line PATH  the addr2line to use (default: powerpc-linux-gnu-\n"
	"               addr2line, then addr2line, on PATH)\n"
	"\n"
	"exit status: 0 complete snapshot, 1 partial snapshot, 2 no snapshot\n"
	"found, 3 input could not be read, 64 usage error\n";

/* The report to standard output as it is made. */
bool write_report(const vorn::report::report &r, bool json,
		  const vorn::report::summary_options &opt)
{
	vorn::report::cmd::fd_buffer buf(STDOUT_FILENO);
	std::ostream out(&buf);
	if (json)
		vorn::report::write_json(r, out);
	else
		out << vorn::report::to_summary(r, opt);
	out.flush();
	return !buf.failed();
}

} // namespace

int main(int argc, char **argv)
{
	bool json = false, previous = false;
	vorn::report::summary_options opt;
	std::vector<std::string> inputs;
	vorn::report::symbol_sources symbols;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&](std::string *to) {
			if (i + 1 >= argc || !*argv[i + 1])
				return false;
			*to = argv[++i];
			return true;
		};
		if ((a == "--vmlinux" && !value(&symbols.vmlinux)) ||
		    (a == "--modules" && !value(&symbols.modules_dir)) ||
		    (a == "--addr2line" && !value(&symbols.addr2line))) {
			std::fputs(usage, stderr);
			return exit_usage;
		}
		if (a == "--vmlinux" || a == "--modules" ||
		    a == "--addr2line") {
			continue;
		} else if (a == "--json") {
			json = true;
		} else if (a == "--previous") {
			previous = true;
		} else if (a == "--frames" && i + 1 < argc) {
			char *end = nullptr;
			unsigned long n = std::strtoul(argv[++i], &end, 10);
			if (!end || *end || n > 64) {
				std::fputs(usage, stderr);
				return exit_usage;
			}
			opt.top_frames = unsigned(n);
		} else if (a == "-h" || a == "--help") {
			std::fputs(usage, stdout);
			return exit_complete;
		} else if (a.size() > 1 && a[0] == '-') {
			std::fprintf(stderr, "vorn-report: unknown option %s\n",
				     a.c_str());
			std::fputs(usage, stderr);
			return exit_usage;
		} else {
			inputs.push_back(a);
		}
	}
	if (inputs.empty()) {
		std::fputs(usage, stderr);
		return exit_usage;
	}

	vorn::report::cmd::loaded_regions loaded;
	for (const std::string &in : inputs) {
		std::string error;
		if (!vorn::report::cmd::load_argument(in, previous, &loaded,
						      &error)) {
			std::fprintf(stderr, "vorn-report: %s\n",
				     error.c_str());
			return exit_unreadable;
		}
	}

	if (!symbols.modules_dir.empty() && symbols.vmlinux.empty()) {
		std::fprintf(stderr,
			     "vorn-report: --modules needs --vmlinux\n");
		return exit_usage;
	}
	for (const std::string *path :
	     {&symbols.vmlinux, &symbols.modules_dir}) {
		std::error_code ec;
		if (!path->empty() && !std::filesystem::exists(*path, ec)) {
			std::fprintf(stderr,
				     "vorn-report: %s: no such file or "
				     "directory\n",
				     path->c_str());
			return exit_unreadable;
		}
	}

	vorn::report::report r =
		vorn::report::parse_regions(loaded.regions, loaded.store);
	if (!symbols.vmlinux.empty()) {
		/* File names as the kernel tree has them: relative to the
		 * directory the image was built in. */
		std::error_code ec;
		std::filesystem::path dir =
			std::filesystem::canonical(symbols.vmlinux, ec)
				.parent_path();
		if (!ec)
			symbols.strip_prefix = dir.string() + "/";
		for (const std::string &w :
		     vorn::report::symbolize(&r, symbols))
			std::fprintf(stderr, "vorn-report: %s\n", w.c_str());
	}
	if (!write_report(r, json, opt)) {
		std::fprintf(stderr, "vorn-report: cannot write the output\n");
		return exit_unreadable;
	}
	switch (r.status) {
	case vorn::report::snapshot_status::complete:
		return exit_complete;
	case vorn::report::snapshot_status::partial:
		return exit_partial;
	case vorn::report::snapshot_status::none:
		break;
	}
	return exit_none;
}
