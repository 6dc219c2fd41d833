// Points the frame at the page named in ?src= (a page of another origin, in the tests).
document.getElementById('foreign').src = new URLSearchParams(location.search).get('src');
