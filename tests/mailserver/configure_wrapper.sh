# configure_wrapper CONF WORKDIR FOOTER_DIR [SENDMAIL] - point an installed
# filter.conf, the settings of trailmarker-filter, at a test's own
# directories, the way an administrator edits it: the working directory,
# the three footers as FOOTER_DIR/footer.txt and footer.html, and sendmail.
# Fails when a setting is not where the shipped file keeps it.  Sourced by
# the tests in this folder.
configure_wrapper() {
  local conf=$1 workdir=$2 footer_dir=$3 sendmail=${4:-}
  local -a want=("workdir = $workdir" "plain_footer = $footer_dir/footer.txt"
                 "html_footer = $footer_dir/footer.html" "mime_footer = $footer_dir/footer.txt")
  [ -z "$sendmail" ] || want+=("sendmail = $sendmail")
  local setting
  for setting in "${want[@]}"; do
    sed -i "s|^${setting%% = *} = .*|$setting|" "$conf"
    grep -qxF "$setting" "$conf" || { echo "no ${setting%% = *} setting in $conf" >&2; return 1; }
  done
}
