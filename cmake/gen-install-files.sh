#!/bin/sh
# Writes the files the plug-in is installed with, from the command tree itself:
#   OUT/man/*.1.gz        one manual page per command
#   OUT/commands/*.md     the same pages in Markdown (kept in docs/commands/)
#   OUT/completion/       the bash, zsh, fish and PowerShell completion scripts
# usage: gen-install-files.sh CLUSTER_BIN DOCGEN_BIN OUT DATE
set -eu
bin=$1 docgen=$2 out=$3 date=$4
rm -rf "$out/man" "$out/commands" "$out/completion"
mkdir -p "$out/man" "$out/commands" "$out/completion"
"$docgen" --man "$out/man" --markdown "$out/commands" --date "$date"
gzip -9n "$out"/man/*.1
"$bin" completion bash >"$out/completion/cluster"
"$bin" completion zsh >"$out/completion/_cluster"
"$bin" completion fish >"$out/completion/cluster.fish"
"$bin" completion powershell >"$out/completion/cluster.ps1"
