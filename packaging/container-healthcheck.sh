#!/bin/bash
# The container image's health check: pelorin answers GET /metrics with 200 on the port and host
# of its settings (VOK_SERVER_PORT, default 6000; an all-interfaces host is asked on loopback).
# Only bash is needed, no HTTP client. A -port or -host given as arguments instead of -env is
# not seen here.
set -u
port=${VOK_SERVER_PORT:-6000}
[[ $port =~ ^[0-9]+$ ]] || port=6000  # pelorin ignores such a value too
host=${VOK_SERVER_HOST-0.0.0.0}
case "$host" in
  '' | 0.0.0.0) host=127.0.0.1 ;;
  '[::]') host=::1 ;;
  '['*']') host=${host:1:-1} ;;
esac
exec 3<>"/dev/tcp/$host/$port" || exit 1
printf 'GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
IFS= read -r -t 5 status <&3 || exit 1
[[ $status == "HTTP/1.1 200 "* ]]
