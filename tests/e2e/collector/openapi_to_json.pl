#!/usr/bin/perl
# Writes the REST API reference (YAML) as one JSON document, anchors and aliases resolved, for
# the test that sends its examples to the server:  openapi_to_json.pl IN.yaml OUT.json
use strict;
use warnings;
use JSON::PP ();
use YAML::XS ();

# true and false stay JSON booleans instead of becoming 1 and "".
$YAML::XS::Boolean = 'JSON::PP';
my ($in, $out) = @ARGV;
die "usage: openapi_to_json.pl IN.yaml OUT.json\n" unless defined $out;
my $doc = YAML::XS::LoadFile($in);
open(my $fh, '>', "$out.tmp") or die "cannot write $out.tmp: $!\n";
print $fh JSON::PP->new->utf8->canonical->encode($doc);
close($fh) or die "cannot write $out.tmp: $!\n";
rename("$out.tmp", $out) or die "cannot rename $out.tmp: $!\n";
