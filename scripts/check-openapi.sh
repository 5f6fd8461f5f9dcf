#!/usr/bin/env bash
# Checks the REST API reference, offline:
#
#   scripts/check-openapi.sh [FILE]        FILE: default docs/openapi.yaml
#
# 1. FILE validates against the OpenAPI 3.0 schema (JSON::Validator from Debian's
#    libjson-validator-perl, with the schema of Debian's openapi-specification package; any
#    attempt to fetch something over the network fails the check instead).
# 2. The document agrees with itself and with the server:
#    - 24 paths, each under /api/v1/collector/ or /api/v2/collector/, each spelled as a path
#      literal in src/collectorapi/ (so a "corrected" spelling such as "scnregister" fails);
#    - each path has a POST operation and no other, with a unique operationId;
#    - each operation has `x-qel-role`: "none" (no token, then `security: []`), or the token
#      roles the route accepts as one of [server], [readadmin, executeadmin, rootadmin],
#      [executeadmin, rootadmin], [rootadmin], with a security requirement naming only
#      declared schemes and a documented 401 reply;
#    - each request body's media type has an example, and every example of a request body or
#      a reply validates against its schema (no type coercion).
# Prints every problem found; exit status 0 when there is none, 1 otherwise, 2 for a usage
# error. Installs nothing: scripts/install-deps.sh installs libjson-validator-perl.
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
if [[ "${1:-}" == -* ]]; then
  echo "check-openapi.sh: unknown argument $1 (--help for usage)" >&2
  exit 2
fi
if (($# > 1)); then
  echo "check-openapi.sh: unknown argument $2 (--help for usage)" >&2
  exit 2
fi
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
file="${1:-$root/docs/openapi.yaml}"
if [[ ! -r "$file" ]]; then
  echo "check-openapi.sh: cannot read $file" >&2
  exit 2
fi
if ! perl -MJSON::Validator -MYAML::XS -e 1 2>/dev/null; then
  echo "check-openapi.sh: JSON::Validator is missing: install libjson-validator-perl" \
    "(scripts/install-deps.sh)" >&2
  exit 1
fi

exec perl - "$file" "$root/src/collectorapi" <<'PERL'
use strict;
use warnings;
use JSON::Validator;
use Mojo::UserAgent;
use Mojo::File qw(path);
use JSON::PP ();
use YAML::XS ();

my ($file, $src_dir) = @ARGV;
my @problems;
sub problem { push @problems, join('', @_) }

my $jv = JSON::Validator->new;
# The OpenAPI 3.0 schema comes from the packaged cache; nothing may be fetched.
my $ua = Mojo::UserAgent->new;
$ua->on(start => sub { die "refusing to fetch " . $_[1]->req->url . ": the check runs offline\n" });
$jv->store->ua($ua);

my $schema = eval { $jv->schema($file)->schema };
if (!$schema) {
  my $why = $@ || 'unknown error';
  $why =~ s/\s+at \S+ line \d+.*//s;
  print STDERR "check-openapi.sh: $file does not load: $why\n";
  exit 1;
}
if (ref($schema) ne 'JSON::Validator::Schema::OpenAPIv3') {
  print STDERR "check-openapi.sh: $file is not an OpenAPI 3 document (read as ", ref($schema), ")\n";
  exit 1;
}
my $version = $schema->get(['openapi']) // '';
problem("openapi: version is \"$version\", not 3.0.x") unless $version =~ /^3\.0\.\d+$/;

# 1. The document against the OpenAPI 3.0 schema.
problem("schema: $_") for @{$schema->errors};

# 2. Consistency. Examples are checked exactly: no coercion of numbers, strings or booleans.
$schema->coerce({});

my $sources = '';
if (-d $src_dir) {
  $sources .= $_->slurp for path($src_dir)->list_tree->grep(qr/\.(cpp|h)$/)->each;
} else {
  problem("cannot read the route sources in $src_dir");
}

my %role_sets = map { join(',', @$_) => 1 }
  ([qw(server)], [qw(readadmin executeadmin rootadmin)], [qw(executeadmin rootadmin)],
   [qw(rootadmin)]);
my %schemes = %{$schema->get(['components', 'securitySchemes']) // {}};
my @methods = qw(get put post delete options head patch trace);

my $examples = 0;
# Checks the examples of one media type object at `where` (a list of keys from the root).
sub check_media {
  my ($where, $need_example) = @_;
  my $label = join(' ', @$where);
  my $media = $schema->get($where);
  my $sub = $schema->get([@$where, 'schema']);
  my @found;
  push @found, ['example', $media->{example}] if exists $media->{example};
  if (my $named = $schema->get([@$where, 'examples'])) {
    for my $name (sort keys %$named) {
      my $ex = $schema->get([@$where, 'examples', $name]);
      push @found, ["examples $name", $ex->{value}] if ref $ex eq 'HASH' && exists $ex->{value};
    }
  }
  problem("$label: no example") if $need_example && !@found;
  return unless $sub;
  for my $f (@found) {
    $examples++;
    problem("$label $f->[0]: $_") for $schema->validate($f->[1], $sub);
  }
}

my $paths = $schema->get(['paths']) // {};
my @names = sort keys %$paths;
problem("paths: ", scalar(@names), " paths, the server has 24 routes") unless @names == 24;
my %operation_ids;
for my $p (@names) {
  problem("$p: not a collector route path") unless $p =~ m{^/api/v[12]/collector/[a-z]+$};
  problem("$p: no such path literal in $src_dir") if $sources && index($sources, "\"$p\"") < 0;
  my $item = $schema->get(['paths', $p]);
  for my $m (grep { $_ ne 'post' } @methods) {
    problem("$p: has a $m operation; every route is POST only") if exists $item->{$m};
  }
  my $op = $schema->get(['paths', $p, 'post']);
  if (ref $op ne 'HASH') {
    problem("$p: no POST operation");
    next;
  }
  my $id = $op->{operationId} // '';
  problem("$p: no operationId") if $id eq '';
  problem("$p: operationId $id is also used by $operation_ids{$id}") if $id ne '' && $operation_ids{$id};
  $operation_ids{$id} //= $p;

  my $role = $op->{'x-qel-role'};
  my $security = $op->{security};
  if (!defined $role) {
    problem("$p: no x-qel-role");
  } elsif (!ref $role && $role eq 'none') {
    problem("$p: x-qel-role none, but security is not []")
      unless ref $security eq 'ARRAY' && !@$security;
  } elsif (ref $role eq 'ARRAY' && $role_sets{join(',', @$role)}) {
    if (ref $security ne 'ARRAY' || !@$security) {
      problem("$p: x-qel-role lists roles, but no security requirement");
    } else {
      for my $req (@$security) {
        for my $name (sort keys %{$req // {}}) {
          problem("$p: security scheme $name is not declared") unless $schemes{$name};
        }
      }
    }
    problem("$p: token-checked route without a 401 reply")
      unless $schema->get(['paths', $p, 'post', 'responses', '401']);
  } else {
    my $shown = ref $role eq 'ARRAY' ? '[' . join(', ', @$role) . ']' : "\"$role\"";
    problem("$p: x-qel-role $shown is neither \"none\" nor a role set the token check grants");
  }

  if (my $body = $schema->get(['paths', $p, 'post', 'requestBody'])) {
    my @types = sort keys %{$body->{content} // {}};
    problem("$p: request body without content") unless @types;
    check_media(['paths', $p, 'post', 'requestBody', 'content', $_], 1) for @types;
  }
  my $responses = $schema->get(['paths', $p, 'post', 'responses']) // {};
  for my $status (sort keys %$responses) {
    my $content = $schema->get(['paths', $p, 'post', 'responses', $status, 'content']) // {};
    check_media(['paths', $p, 'post', 'responses', $status, 'content', $_], 0)
      for sort keys %$content;
  }
}

# Every reply or path marked as a peer contract says, in its description, that it is deliberate.
{
  local $YAML::XS::Boolean = 'JSON::PP';
  my $raw = YAML::XS::LoadFile($file);
  my $walk;
  $walk = sub {
    my ($node, $where) = @_;
    if (ref $node eq 'HASH') {
      if (exists $node->{'x-qel-peer-contract'}) {
        my $mark = $node->{'x-qel-peer-contract'};
        problem("$where: x-qel-peer-contract is not true")
          unless JSON::PP::is_bool($mark) && $mark;
        problem("$where: x-qel-peer-contract without a description saying it is deliberate")
          unless ($node->{description} // '') =~ /\bDeliberate\b/i;
      }
      $walk->($node->{$_}, $where eq "" ? $_ : "$where $_") for sort keys %$node;
    } elsif (ref $node eq 'ARRAY') {
      $walk->($node->[$_], "$where $_") for 0 .. $#$node;
    }
  };
  $walk->($raw, '');
}

if (@problems) {
  print STDERR "check-openapi.sh: $file: $_\n" for @problems;
  printf STDERR "check-openapi.sh: %s: %d problem%s\n", $file, scalar(@problems),
    @problems == 1 ? '' : 's';
  exit 1;
}
printf "check-openapi.sh: %s: valid OpenAPI %s, %d paths, %d examples match their schemas\n",
  $file, $version, scalar(@names), $examples;
PERL
