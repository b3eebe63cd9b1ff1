#!/usr/bin/env bash
# Rebuilds src/ui/static/css/tailwind.css from the classes the templates and
# sources use, with the pinned Tailwind CSS command-line tool. The result is
# committed, so building the server never needs Node.js; run this after
# adding or changing classes.
set -euo pipefail
cd "$(dirname "$0")/css"
if [[ ! -x node_modules/.bin/tailwindcss ]]; then
  command -v npm >/dev/null || ../deps.sh --browser
  npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/tailwindcss -i input.css -o ../../src/ui/static/css/tailwind.css --minify
