#!/usr/bin/perl
# mimedefang_boilerplate.pl PLAIN HTML < message > result - MIMEDefang's own
# boilerplate functions on one message, as its filter_end would call them
# (append_text_boilerplate and append_html_boilerplate, the first part of each
# type, as bench/milter_load.sh configures it), with
# the message parsed and written again by MIME-tools as MIMEDefang does.
use strict;
use warnings;
use Mail::MIMEDefang;
use Mail::MIMEDefang::MIME;
use MIME::Parser;

my ($plain_file, $html_file) = @ARGV;
sub slurp { local $/; open(my $f, '<:raw', $_[0]) or die "$_[0]: $!"; my $t = <$f>; return $t; }
my $plain = slurp($plain_file);
my $html = slurp($html_file);
my $dir = $ENV{TMPDIR} // '/tmp';
my $parser = MIME::Parser->new;
$parser->output_under($dir);
$parser->extract_nested_messages(0);
my $entity = $parser->parse(\*STDIN);
# What mimedefang.pl sets up before a filter runs: the optional modules
# found (HTML::Parser for the HTML boilerplate) and the log facility.
$Mail::MIMEDefang::SyslogFacility = 'mail';
detect_and_load_perl_modules();
$Mail::MIMEDefang::InMessageContext = 1;
append_text_boilerplate($entity, $plain, 0);
append_html_boilerplate($entity, $html, 0);
binmode STDOUT;
$entity->print(\*STDOUT);
$parser->filer->purge;
