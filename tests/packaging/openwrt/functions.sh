# Stand-in for the configuration part of OpenWrt's /lib/functions.sh. The
# real config_load runs `uci export`, whose output is shell (package, config,
# option, list lines) evaluated with the functions below; a file in
# /etc/config written in that form is the same text, so it is sourced here.
# Values land in exported CONFIG_<section>_<option> variables, as in OpenWrt.

append() {
	local var="$1" value="$2" sep="${3:- }"
	eval "export -- \"$var=\${$var:+\${$var}\${value:+\$sep}}\$value\""
}

config_set() {
	export "CONFIG_${1}_${2}=${3}"
}

package() { return 0; }

config() {
	local cfgtype="$1" name="$2"
	export CONFIG_NUM_SECTIONS=$((CONFIG_NUM_SECTIONS + 1))
	name="${name:-cfg$CONFIG_NUM_SECTIONS}"
	append CONFIG_SECTIONS "$name"
	export CONFIG_SECTION="$name"
	config_set "$CONFIG_SECTION" TYPE "$cfgtype"
}

option() {
	local varname="$1"; shift
	config_set "$CONFIG_SECTION" "$varname" "$*"
}

list() {
	local varname="$1"; shift
	append "CONFIG_${CONFIG_SECTION}_${varname}" "$*"
}

config_load() {
	export CONFIG_SECTIONS="" CONFIG_NUM_SECTIONS=0 CONFIG_SECTION=""
	[ -f "$IPKG_INSTROOT/etc/config/$1" ] || return 1
	. "$IPKG_INSTROOT/etc/config/$1"
}

config_get() {
	case "$3" in
	"") eval echo "\"\${CONFIG_${1}_${2}:-\${4}}\"" ;;
	*) eval export -- "${1}=\${CONFIG_${2}_${3}:-\${4}}" ;;
	esac
}

config_get_bool() {
	local _tmp
	config_get _tmp "$2" "$3" "$4"
	case "$_tmp" in
	1|on|true|yes|enabled) _tmp=1 ;;
	0|off|false|no|disabled) _tmp=0 ;;
	*) _tmp="$4" ;;
	esac
	export "$1=$_tmp"
}

config_foreach() {
	local ___function="$1"
	[ "$#" -ge 1 ] && shift
	local ___type="$1"
	[ "$#" -ge 1 ] && shift
	local section cfgtype
	[ -z "$CONFIG_SECTIONS" ] && return 0
	for section in ${CONFIG_SECTIONS}; do
		config_get cfgtype "$section" TYPE
		[ -n "$___type" ] && [ "x$cfgtype" != "x$___type" ] && continue
		eval "$___function \"\$section\" \"\$@\""
	done
}
