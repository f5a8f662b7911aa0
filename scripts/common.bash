# What scripts/run and scripts/devserver share; sourced from the repository root, not run.

# The local server's data folder. Both scripts use this one default, so that a server started by one
# is the server the other finds, with the authority and the password in that folder.
zembo_devserver_dir() {
  echo "${ZEMBO_DEVSERVER_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/zembo-devserver}"
}

# The address the client's default server "localhost" reaches: the first address the system's
# resolver gives for it, looked up as the client does (any family, datagram sockets). Where the hosts
# file names ::1 for localhost that is usually ::1, elsewhere 127.0.0.1.
zembo_localhost_address() {
  perl -MSocket=:addrinfo,SOCK_DGRAM -e '
    my ($err, @found) = getaddrinfo("localhost", "", {socktype => SOCK_DGRAM});
    exit 1 if $err || !@found;
    my ($e, $host) = getnameinfo($found[0]{addr}, NI_NUMERICHOST, NIx_NOSERV);
    exit 1 if $e;
    print "$host\n";'
}

# Installs what is missing, configures build/ the first time and builds the given targets, saying so
# one line per stage with the label given first. The build shows its own progress; the configure's
# output is shown only when it fails.
zembo_build() { # label, targets...
  local label=$1 log
  shift
  echo "$label: installing what is missing (scripts/setup)"
  scripts/setup
  if [ ! -f build/CMakeCache.txt ]; then
    echo "$label: configuring build/"
    log=$(mktemp)
    if ! cmake -S . -B build -G Ninja >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      echo "$label: configuring build/ failed" >&2
      return 1
    fi
    rm -f "$log"
  fi
  echo "$label: building $* in build/ (the first build takes several minutes)"
  cmake --build build -j "$(nproc)" --target "$@"
}
