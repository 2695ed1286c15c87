# Sourced by the tools that take packages from Debian trixie (tools/python.sh, tools/llhttp.sh).
# Trixie is reached through a private apt configuration under $CORVALE_CACHE that reuses the
# mirror URI of this machine's own apt sources; the system's apt configuration is never changed.
#
# Defines `cache` (the cache directory), `state` (the private apt state) and `apt_trixie ARGS...`
# (apt-get with the private configuration; the first call updates its package lists).

cache=${CORVALE_CACHE:-$HOME/.cache/corvale}
state="$cache/apt-trixie"
mkdir -p "$cache"

APT_OPTS=(-o "Dir::Etc::sourcelist=$state/trixie.sources" -o Dir::Etc::sourceparts=-
          -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
          -o Debug::NoLocking=1 -q)

apt_trixie() {
  if [ ! -f "$state/.updated" ]; then
    local src uri
    uri=""
    for src in /etc/apt/sources.list.d/*.sources; do
      [ -f "$src" ] || continue
      uri=$(awk '/^URIs:/{print $2; exit}' "$src")
      [ -n "$uri" ] && break
    done
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
      uri=$(awk '$1=="deb"{for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//){print $i; exit}}' /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || { echo "no apt mirror URI found in the system's apt sources" >&2; exit 1; }
    mkdir -p "$state/lists/partial"
    cat > "$state/trixie.sources" <<EOT
Types: deb deb-src
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOT
    apt-get "${APT_OPTS[@]}" update -q >/dev/null
    touch "$state/.updated"
  fi
  apt-get "${APT_OPTS[@]}" "$@"
}
