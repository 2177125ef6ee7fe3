# Sourced by the scripts: puts the project's private Node.js (installed by setup.sh when
# the machine has none new enough) first on the PATH. Sets node_dir.
node_dir=${ANVIL_NODE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.node}
if [[ -x "$node_dir/bin/node" && ":$PATH:" != *":$node_dir/bin:"* ]]; then
  export PATH="$node_dir/bin:$PATH"
fi
