# configure_wrapper FILE WORKDIR FOOTER_DIR [SENDMAIL] - point the settings
# block of an installed trailmarker-filter at a test's own directories, the
# way an administrator edits it; fails when a setting is not where the
# wrapper keeps it.  Sourced by the tests in this folder.
configure_wrapper() {
  local file=$1 workdir=$2 footer_dir=$3 sendmail=${4:-}
  sed -i -e "s|^workdir=.*|workdir=$workdir|" -e "s|/etc/trailmarker/|$footer_dir/|g" "$file"
  [ -z "$sendmail" ] || sed -i "s|^sendmail=.*|sendmail=$sendmail|" "$file"
  grep -q "^workdir=$workdir\$" "$file" || { echo "no workdir setting in $file" >&2; return 1; }
  grep -q "^footers=(-p $footer_dir/footer.txt" "$file" ||
    { echo "no footers setting in $file" >&2; return 1; }
  [ -z "$sendmail" ] || grep -q "^sendmail=$sendmail\$" "$file" ||
    { echo "no sendmail setting in $file" >&2; return 1; }
}
