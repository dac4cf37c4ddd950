# Stand-in for OpenWrt's /lib/functions/procd.sh. Where the real one builds
# JSON for ubus, this writes what procd would be told to $PROCD_RECORD, one
# line per fact: `NAME TYPE [arg] [arg]...` for each parameter of instance
# NAME (a parameter set again replaces the old value, appending adds
# arguments), sorted per instance. The environment the script
# has when an instance is closed goes to $PROCD_ENV.

_procd_words() {
	local w
	for w in "$@"; do printf ' [%s]' "$w"; done
}

procd_open_service() {
	echo "service $1" >>"$PROCD_RECORD"
}

procd_close_service() {
	service_triggers
	echo "close" >>"$PROCD_RECORD"
}

procd_open_instance() {
	_procd_instance="${1:-instance}"
	_procd_types=""
}

procd_set_param() {
	local type="$1"; shift
	case " $_procd_types " in *" $type "*) ;; *) _procd_types="$_procd_types $type" ;; esac
	eval "_procd_p_$type=\$(_procd_words \"\$@\")"
}

procd_append_param() {
	local type="$1"; shift
	case " $_procd_types " in *" $type "*) ;; *) _procd_types="$_procd_types $type" ;; esac
	eval "_procd_p_$type=\"\$_procd_p_$type\$(_procd_words \"\$@\")\""
}

procd_close_instance() {
	local type
	for type in $_procd_types; do
		eval "echo \"$_procd_instance $type\$_procd_p_$type\""
	done | sort >>"$PROCD_RECORD"
	env >>"$PROCD_ENV"
}

procd_add_reload_trigger() {
	echo "reload_trigger$(_procd_words "$@")" >>"$PROCD_RECORD"
}

procd_kill() {
	echo "kill$(_procd_words "$@")" >>"$PROCD_RECORD"
}

procd_send_signal() {
	echo "signal$(_procd_words "$@")" >>"$PROCD_RECORD"
}
