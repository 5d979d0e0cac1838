#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Puts the milter in a containerised Postfix's submission services, ahead of
# the milters they already have (a DKIM signer among them), and makes Postfix
# defer mail while the milter cannot be reached. Meant for a mail server
# image's start-up hook, such as docker-mailserver's user-patches.sh (copy
# this file there, or call it from there); it runs at every start and
# changes nothing the second time.
#
#   TRAILMARKER_MILTER   the milter's address in Postfix's notation
#                        (default inet:trailmarker:8899: the compose
#                        service's name and the image's port)
#   TRAILMARKER_SERVICES the master.cf services to give it (default
#                        "submission/inet submissions/inet"); port 25's
#                        smtp service is left alone
#
# Postfix's own postconf does the editing, so MAIL_CONFIG, when set, names
# the configuration directory. Run "postfix reload" afterwards when Postfix
# is already running.
set -eu
milter=${TRAILMARKER_MILTER:-inet:trailmarker:8899}
services=${TRAILMARKER_SERVICES:-submission/inet submissions/inet}

postconf -e milter_default_action=tempfail milter_protocol=6
# Milters from main.cf, unless a service has its own.
# commas: a -o value in master.cf holds no blanks
commas() { tr -s ', \t' ',,,' | sed 's/^,//; s/,$//'; }
default=$(postconf -h smtpd_milters | commas)
for service in $services; do
  # A service that master.cf does not have is skipped.
  postconf -M "$service" 2>/dev/null | grep -q . || continue
  current=$(postconf -P "$service/smtpd_milters" 2>/dev/null | sed 's/^[^=]*= *//' | commas)
  [ -n "$current" ] || current=$default
  case ",$current," in
    *",$milter,"*) continue ;;
  esac
  postconf -P "$service/smtpd_milters=$milter${current:+,$current}"
done
