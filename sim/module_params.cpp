/* The module loader's parameter step: the argument string split and each
 * "name=value" applied to ks_param_table with the rules and messages of
 * the kernel's parse_args() (kernel/params.c), its number and bool
 * parsers (lib/kstrtox.c) and the module loader's handling of unknown
 * names (kernel/module/main.c). The target is 32-bit: unsigned long holds
 * 0 to 4294967295. */
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ks_kernel.h"
#include "ks_module_info.h"
#include "ks_params.h"
#include "loader.h"

namespace sim
{

namespace
{

constexpr unsigned long long k_target_ulong_max = 0xffffffffull;

/* _parse_integer_fixup_radix() for base 0. */
const char *fixup_radix(const char *s, unsigned int *base)
{
	if (s[0] == '0') {
		if (tolower(static_cast<unsigned char>(s[1])) == 'x' &&
		    isxdigit(static_cast<unsigned char>(s[2])))
			*base = 16;
		else
			*base = 8;
	} else {
		*base = 10;
	}
	if (*base == 16 && s[0] == '0' &&
	    tolower(static_cast<unsigned char>(s[1])) == 'x')
		s += 2;
	return s;
}

/* kstrtoull(s, 0, res). */
int parse_ull(const char *s, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	unsigned int base = 0;
	s = fixup_radix(s, &base);
	unsigned long long value = 0;
	unsigned int digits = 0;
	bool overflow = false;
	for (;; s++, digits++) {
		unsigned int c = static_cast<unsigned char>(*s);
		unsigned int lc = c | 0x20;
		unsigned int v;
		if ('0' <= c && c <= '9')
			v = c - '0';
		else if ('a' <= lc && lc <= 'f')
			v = lc - 'a' + 10;
		else
			break;
		if (v >= base)
			break;
		if ((value & (~0ull << 60)) && value > (ULLONG_MAX - v) / base)
			overflow = true;
		value = value * base + v;
	}
	if (overflow)
		return -KS_ERANGE;
	if (digits == 0)
		return -KS_EINVAL;
	if (*s == '\n')
		s++;
	if (*s)
		return -KS_EINVAL;
	*res = value;
	return 0;
}

int parse_bounded(const char *val, unsigned long long max,
		  unsigned long long *res)
{
	if (!val)
		return -KS_EINVAL;
	int r = parse_ull(val, res);
	if (r < 0)
		return r;
	return *res > max ? -KS_ERANGE : 0;
}

/* kstrtobool(), as param_set_bool() uses it. */
int parse_bool(const char *s, bool *res)
{
	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		if (s[1] == 'n' || s[1] == 'N') {
			*res = true;
			return 0;
		}
		if (s[1] == 'f' || s[1] == 'F') {
			*res = false;
			return 0;
		}
		break;
	default:
		break;
	}
	return -KS_EINVAL;
}

int set_param(const ks_param_info &p, const char *val)
{
	unsigned long long v = 0;
	int r;
	switch (p.type) {
	case KS_PARAM_UINT:
		r = parse_bounded(val, UINT_MAX, &v);
		if (r == 0)
			*static_cast<unsigned int *>(p.value) =
				static_cast<unsigned int>(v);
		return r;
	case KS_PARAM_ULONG:
		r = parse_bounded(val, k_target_ulong_max, &v);
		if (r == 0)
			*static_cast<unsigned long *>(p.value) =
				static_cast<unsigned long>(v);
		return r;
	case KS_PARAM_BOOL: {
		/* No value means "set". */
		bool b = false;
		r = parse_bool(val ? val : "1", &b);
		if (r == 0)
			*static_cast<bool *>(p.value) = b;
		return r;
	}
	}
	return -KS_EINVAL;
}

char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

bool parameq(const char *a, const char *b)
{
	size_t n = strlen(a) + 1;
	for (size_t i = 0; i < n; i++)
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	return true;
}

char *skip_spaces(char *s)
{
	while (isspace(static_cast<unsigned char>(*s)))
		s++;
	return s;
}

/* next_arg() of lib/cmdline.c: one word, quotes kept together and
 * stripped from the value. */
char *next_arg(char *args, char **param, char **val)
{
	unsigned int i;
	unsigned int equals = 0;
	int in_quote = 0;
	int quoted = 0;

	if (*args == '"') {
		args++;
		in_quote = 1;
		quoted = 1;
	}
	for (i = 0; args[i]; i++) {
		if (isspace(static_cast<unsigned char>(args[i])) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}
	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';
	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

/* What the module loader does with a name the module does not have. */
int unknown_param(const char *param)
{
	if (strcmp(param, "async_probe") == 0)
		return 0;
	kern_log(KS_LOGLEVEL_WARNING, "%s: unknown parameter '%s' ignored\n",
		 KS_MODULE_NAME, param);
	return 0;
}

int parse_one(const char *param, const char *val)
{
	for (const ks_param_info &p : ks_param_table)
		if (parameq(param, p.name)) {
			if (!val && p.type != KS_PARAM_BOOL)
				return -KS_EINVAL;
			return set_param(p, val);
		}
	return unknown_param(param);
}

} // namespace

int parse_module_params(const std::string &text)
{
	std::vector<char> buf(text.begin(), text.end());
	buf.push_back('\0');
	char *args = skip_spaces(buf.data());
	int err = 0;
	const char *doing = KS_MODULE_NAME;

	while (*args) {
		char *param;
		char *val;
		args = next_arg(args, &param, &val);
		if (!val && strcmp(param, "--") == 0) {
			if (err == 0)
				kern_log(KS_LOGLEVEL_WARNING,
					 "%s: parameters '%s' after `--' "
					 "ignored\n",
					 KS_MODULE_NAME, args);
			return err;
		}
		int ret = parse_one(param, val);
		if (ret == 0)
			continue;
		/* The setters here fail only with -EINVAL or -ERANGE, which
		 * the kernel reports alike. */
		kern_log(KS_LOGLEVEL_ERR,
			 "%s: `%s' invalid for parameter `%s'\n", doing,
			 val ? val : "", param);
		err = ret;
	}
	return err;
}

} // namespace sim
