#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# trailmarker-container-healthcheck - the image's health check: opens a
# connection to the milter's port as a mail server would and asks for the
# milter protocol's option negotiation; healthy (0) when the milter answers
# with its own, unhealthy (1) otherwise: nothing listening, no answer within
# 5 seconds, or an answer that is not the milter protocol's. The
# connection then ends with the protocol's QUIT, so the milter logs nothing
# for it.
#
# The port and address are the entry point's (MILTER_PORT, MILTER_ADDRESS;
# an address of 0.0.0.0 is probed on 127.0.0.1).
set -u
port=${MILTER_PORT:-8899}
address=${MILTER_ADDRESS:-0.0.0.0}
[ "$address" != 0.0.0.0 ] || address=127.0.0.1

{ exec 3<>"/dev/tcp/$address/$port"; } 2>/dev/null || {
  echo "unhealthy: nothing listens on $address:$port"
  exit 1
}
# SMFIC_OPTNEG: length 13, 'O', protocol version 6, every action, every
# step that a mail server may leave out.
printf '\000\000\000\015O\000\000\000\006\000\000\001\377\000\037\377\377' >&3
answer=$(timeout 5 head -c 5 <&3 | od -An -tx1 | tr -d ' \n')
printf '\000\000\000\001Q' >&3 2>/dev/null
exec 3>&-
# The answer's fifth byte is its command: 'O' (0x4f) for the negotiation.
if [ "${answer:8:2}" = 4f ]; then
  echo "healthy: the milter on $address:$port negotiated"
  exit 0
fi
echo "unhealthy: no negotiation from $address:$port (${answer:-no answer})"
exit 1
