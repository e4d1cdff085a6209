# Free 127.0.0.1 ports for the scratch servers of the test scripts (sourced).
#   ports_from FIRST   the search starts at FIRST and gives up 100 ports on
#   free_port          the next free port -> $port
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
ports_from() {
  first_port=$1
  next_port=$1
}
free_port() {
  port=$next_port
  while ! port_free "$port"; do
    port=$((port + 1))
    if [ "$port" -gt $((first_port + 100)) ]; then
      echo "no free port in $first_port-$((first_port + 100))" >&2
      exit 1
    fi
  done
  next_port=$((port + 1))
}
